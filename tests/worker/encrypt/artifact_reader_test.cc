// OpenArtifact: round trips, every failure it must catch, and the header
// binding that makes any header change break every sealed unit.
#include <gtest/gtest.h>

#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/fixed_dek_key_wrapper.h"
#include "worker/encrypt/test_fixtures.h"
#include "worker/encrypt/wrapped_dek.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;

const Bytes kSalt = ToBytes("reader-salt");
const Bytes kDEK(32, 0x6B);

// Seal with a known DEK (fixed-key wrapper) so tests can open with it directly.
Bytes SealKnown(ByteView plain, int64_t chunkSize, const std::string& algo = "RSAES_OAEP_SHA_256") {
  auto hashNew = rsaOAEPWrapAlgToHashNew(algo == "RSAES_OAEP_SHA_1" ? WrapAlgRSAOAEPSHA1 : WrapAlgRSAOAEPSHA256);
  auto wrapAlg = keyhubEncryptAlgoToWrapAlg(algo);
  auto wrapper = std::make_shared<rsaOAEPFixedDEKKeyWrapper>(fx::PublicOf(fx::RsaKey()), *hashNew, *wrapAlg, kDEK);
  auto enc = NewEncryptor({WithChunkSize(chunkSize), WithSaltBytes(kSalt), WithWrapKeyID(9), WithKeyWrapper(wrapper)});
  EXPECT_TRUE(enc);
  auto sealed = enc->Encrypt(Background(), plain);
  EXPECT_TRUE(sealed) << sealed.error().message;
  return sealed->artifact;
}

// Forge builds an artifact from parts, sealing with the given DEK, so the
// reader's checks behind authentication can be reached.
Bytes Forge(uint32_t chunkSize, uint32_t plainLen, ByteView plain) {
  Bytes a = buildHeaderPlainPart(9, serializeWrappedDEK({Bytes(8, 1), 16}));
  const crypto::Digest hh = crypto::Sha256(a);
  auto aead = crypto::ChaCha20Poly1305::New(kDEK);
  auto h = sealHeader(*aead, kDEK, kSalt, chunkSize, hh, plainLen);
  Append(a, h->ciphertext);
  Append(a, h->tag);
  if (!plain.empty()) {
    Bytes rec(plain.size() + 16);
    EXPECT_TRUE(sealUnit(*aead, kDEK, kSalt, hh, 1, plain, rec));
    Append(a, rec);
  }
  return a;
}

TEST(ArtifactReaderTest, RoundTripsThroughBothWrapHashes) {
  for (const char* algo : {"RSAES_OAEP_SHA_256", "RSAES_OAEP_SHA_1"}) {
    for (size_t n : {0, 1, 4096, 4097, 20000}) {
      const Bytes plain = fx::Pattern(n);
      const Bytes a = SealKnown(plain, 4096, algo);
      auto opened = OpenArtifact(fx::RsaKey(), kSalt, a);
      ASSERT_TRUE(opened) << algo << " " << n << ": " << opened.error().message;
      EXPECT_EQ(*opened, plain);
      auto withDEK = OpenArtifact(kDEK, kSalt, a);
      ASSERT_TRUE(withDEK);
      EXPECT_EQ(*withDEK, plain);
    }
  }
}

TEST(ArtifactReaderTest, ReportsEachFailureDistinctly) {
  const Bytes plain = fx::Pattern(10000);
  const Bytes good = SealKnown(plain, 4096);  // W = 261; records at 302, 4414, 8526
  const size_t hdr = 278, rec1 = 302, rec2 = rec1 + 4096 + 16;
  auto with = [&](std::function<void(Bytes&)> edit) {
    Bytes a = good;
    edit(a);
    return a;
  };
  auto wrongCode = [&](uint8_t code) { return with([=](Bytes& a) { a[13] = code; }); };
  struct Case {
    const char* name;
    Bytes artifact;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "artifact truncated"},
      {"bad magic", with([](Bytes& a) { a[3] ^= 1; }), "invalid artifact magic"},
      {"format byte", with([](Bytes& a) { a[4] = 1; }), "unsupported artifact format"},
      {"key id 0", with([](Bytes& a) { StoreU32Le(&a[5], 0); }), "invalid key id"},
      {"W past the end", with([](Bytes& a) { StoreU32Le(&a[9], 0x7FFFFFFF); }), "artifact truncated"},
      {"W shorter than the wrapped key", with([](Bytes& a) { StoreU32Le(&a[9], 260); }), "invalid wrapped key"},
      {"wrapped length field", with([](Bytes& a) { StoreU32Le(&a[14], 255); }), "invalid wrapped key"},
      {"header body length", with([](Bytes& a) { StoreU32Le(&a[hdr - 4], 9); }), "invalid header body length"},
      {"wrap code 18", wrongCode(18), "unsupported wrap algorithm"},
      {"wrap code 17 on a SHA-256 wrap", wrongCode(17), "dek unwrap failed"},
      {"wrapped key damaged", with([](Bytes& a) { a[100] ^= 1; }), "dek unwrap failed"},
      {"sealed header", with([](Bytes& a) { a[hdr + 2] ^= 1; }), "header authentication failed"},
      {"sealed header tag", with([](Bytes& a) { a[hdr + 23] ^= 1; }), "header authentication failed"},
      {"chunk 1 byte", with([&](Bytes& a) { a[rec1] ^= 1; }), "chunk 1 authentication failed"},
      {"chunk 2 tag", with([&](Bytes& a) { a[rec2 + 4096 + 15] ^= 1; }), "chunk 2 authentication failed"},
      {"chunks swapped",
       with([&](Bytes& a) {
         std::swap_ranges(a.begin() + rec1, a.begin() + rec2, a.begin() + rec2);
       }),
       "chunk 1 authentication failed"},
      {"last chunk short", Bytes(good.begin(), good.end() - 1), "artifact truncated"},
      {"last chunk missing", Bytes(good.begin(), good.begin() + rec2 + 4096 + 16), "artifact truncated"},
      {"trailing byte", with([](Bytes& a) { a.push_back(0); }), "trailing data after artifact"},
  };
  for (const auto& c : cases) {
    auto r = OpenArtifact(fx::RsaKey(), kSalt, c.artifact);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }

  EXPECT_EQ(OpenArtifact(fx::OtherRsaKey(), kSalt, good).error().message, "dek unwrap failed");
  EXPECT_EQ(OpenArtifact(fx::RsaKey(), ToBytes("other"), good).error().message, "header authentication failed");
  EXPECT_EQ(OpenArtifact(Bytes(31), kSalt, good).error().message, "invalid dek length");
}

TEST(ArtifactReaderTest, RejectsForgedHeaderValuesBehindAuthentication) {
  EXPECT_EQ(OpenArtifact(kDEK, kSalt, Forge(0, 5, Bytes(5, 1))).error().message, "invalid chunk size");
  // A huge declared length with nothing behind it fails without allocating it.
  EXPECT_EQ(OpenArtifact(kDEK, kSalt, Forge(0xFFFFFFFF, 0xFFFFFFFF, {})).error().message, "artifact truncated");
  // Records are cut by the sealed chunk size, not by what follows.
  EXPECT_EQ(OpenArtifact(kDEK, kSalt, Forge(3, 5, Bytes(5, 1))).error().message, "chunk 1 authentication failed");
  auto ok = OpenArtifact(kDEK, kSalt, Forge(8, 5, Bytes(5, 1)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Bytes(5, 1));
}

// Every byte of the header plain part feeds the header hash, so changing any
// of them breaks the sealed header and every chunk record, not just the
// reader's first check.
TEST(ArtifactReaderTest, AnyHeaderByteChangeBreaksEverySealedUnit) {
  const Bytes plain = fx::Pattern(2500);
  const Bytes good = SealKnown(plain, 1000);  // 3 records
  const size_t plainPart = 278;
  auto aead = crypto::ChaCha20Poly1305::New(kDEK);
  ASSERT_TRUE(aead);

  for (size_t pos = 0; pos < plainPart; ++pos) {
    Bytes a = good;
    a[pos] ^= 0x01;
    const crypto::Digest hh = crypto::Sha256(ByteView(a).first(plainPart));
    std::array<uint8_t, 8> body{};
    EXPECT_FALSE(openUnit(*aead, kDEK, kSalt, hh, 0, ByteView(a).subspan(plainPart, 24), body)) << pos;
    size_t off = plainPart + 24;
    for (uint32_t i = 1; i <= 3; ++i) {
      const size_t n = std::min<size_t>(1000, plain.size() - (i - 1) * 1000);
      Bytes out(n);
      EXPECT_FALSE(openUnit(*aead, kDEK, kSalt, hh, i, ByteView(a).subspan(off, n + 16), out))
          << "byte " << pos << " chunk " << i;
      off += n + 16;
    }
    EXPECT_FALSE(OpenArtifact(kDEK, kSalt, a)) << pos;
  }
}

TEST(ArtifactReaderTest, EveryTruncationFails) {
  const Bytes good = SealKnown(fx::Pattern(2500), 1000);
  for (size_t len = 0; len < good.size(); ++len) {
    auto r = OpenArtifact(kDEK, kSalt, ByteView(good).first(len));
    ASSERT_FALSE(r) << len;
    // A cut inside the first 4 bytes or in the header is plain truncation;
    // inside the wrapped key it may first show as a malformed wrapped key.
    if (len < 13 || len >= 278) {
      EXPECT_EQ(r.error().message, "artifact truncated") << len;
    }
  }
}

}  // namespace
}  // namespace qarn::encrypt
