// The artifact byte layout and sealing rules, checked against an opener that
// talks to OpenSSL directly instead of going through the library.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>

#include "crypto/sha256.h"
#include "encrypt/artifact_format.h"
#include "encrypt/artifact_sealer.h"
#include "encrypt/encryptor.h"
#include "encrypt/test_fixtures.h"
#include "encrypt/wrapped_dek.h"
#include "support/testutil.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;

// ---- Independent opener: raw OpenSSL calls, no library code. ----

uint32_t U32(const Bytes& b, size_t at) {
  // Little-endian read. Each byte is widened to uint32_t before the shift, because a byte promoted
  // to int could overflow at `<< 24`. There is no bounds check, so at + 3 must lie inside b.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Derives the 12-byte nonce of one sealed unit: the DEK is the HKDF key, and info is the label
// followed by the index in little-endian order, so index 1 appends 01 00 00 00. Index 0 belongs to
// the sealed header and records count from 1.
Bytes RawHkdfNonce(const Bytes& dek, const Bytes& salt, uint32_t index) {
  Bytes info = ToBytes("chunk-nonce");
  for (int i = 0; i < 4; ++i) info.push_back(uint8_t(index >> (8 * i)));
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The parameter constructor wants a mutable char pointer, hence a local array. The size 0 passed
  // with it makes OpenSSL take the string's length itself.
  char md[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(dek.data()), dek.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(12);
  EXPECT_EQ(EVP_KDF_derive(kctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

// RawOpen decrypts one sealed unit; nullopt when the tag does not verify.
std::optional<Bytes> RawOpen(const Bytes& key, const Bytes& nonce, const Bytes& aad, const uint8_t* ct, size_t n,
                             const uint8_t* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The spare byte keeps out.data() a real pointer even when n is 0. OpenSSL takes an update with
  // a null output as associated data, not ciphertext.
  Bytes out(n + 1);
  int len = 0;
  // The order matters: key and nonce first, associated data before ciphertext, and the tag set
  // before the final call, which is where it is verified. Until that call succeeds the bytes in
  // out are unauthenticated, so they are dropped on failure.
  bool ok = EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, out.data(), &len, ct, int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(c, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  out.resize(n);
  return out;
}

struct RawOpened {
  uint32_t keyID = 0, chunkSize = 0, plainLen = 0;
  size_t records = 0;
  Bytes plaintext;
};

// IndependentOpen walks the layout by offsets and fails the test on any
// mismatch.
RawOpened IndependentOpen(const crypto::RsaPrivateKey& kek, const Bytes& salt, const Bytes& a) {
  RawOpened r;
  // Fixed offsets: five constant bytes, key ID at 5, W at 9, wrap code at 13, wrapped key length L
  // at 14 and the wrapped key itself at 18. W covers the code byte, the four length bytes and the
  // key, hence 5 + L.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 5), (Bytes{0x90, 0x2F, 0x1C, 0xA5, 0x00}));
  r.keyID = U32(a, 5);
  const uint32_t w = U32(a, 9);
  EXPECT_EQ(a[13], 16) << "wrap code";
  const uint32_t l = U32(a, 14);
  EXPECT_EQ(w, 5 + l);
  EXPECT_EQ(U32(a, 13 + w), 8u);
  // Thirteen bytes before the wrapped section, W bytes of it, and the four-byte length of the
  // sealed header. The hash of this whole part goes into the associated data of every sealed unit,
  // so changing any plain header byte breaks all the tags.
  const size_t plainPart = 17 + w;
  Bytes hh(32);
  SHA256(a.data(), plainPart, hh.data());

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, kek.pkey.get(), nullptr);
  EVP_PKEY_decrypt_init(pctx);
  // Padding has to be chosen before the OAEP digests can be set. The main hash and the MGF1 hash
  // are set separately, and both must match what the wrapping side used.
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  Bytes dek(512);
  // Goes in as the buffer's capacity and comes back as the real key length, to which dek is then
  // cut.
  size_t dekLen = dek.size();
  EXPECT_EQ(EVP_PKEY_decrypt(pctx, dek.data(), &dekLen, a.data() + 18, l), 1);
  EVP_PKEY_CTX_free(pctx);
  dek.resize(dekLen);
  EXPECT_EQ(dek.size(), 32u);

  // The associated data is 36 bytes: the unit's little-endian index, then the header hash. A
  // record therefore opens only at its own position and under its own header.
  auto aadFor = [&](uint32_t i) {
    Bytes aad;
    for (int k = 0; k < 4; ++k) aad.push_back(uint8_t(i >> (8 * k)));
    aad.insert(aad.end(), hh.begin(), hh.end());
    return aad;
  };
  auto body = RawOpen(dek, RawHkdfNonce(dek, salt, 0), aadFor(0), a.data() + plainPart, 8, a.data() + plainPart + 8);
  EXPECT_TRUE(body) << "sealed header";
  // EXPECT_TRUE records the failure but carries on, and gtest's ASSERT macros can't be used in a
  // function that returns a value, so the early return has to be explicit.
  if (!body) return r;
  r.chunkSize = U32(*body, 0);
  r.plainLen = U32(*body, 4);
  size_t off = plainPart + 24;
  // The sealed plaintext length, not the artifact's size, ends the loop. For 300000 bytes in
  // chunks of 131072 the records hold 131072, 131072 and 37856 bytes; a length of 0 means no
  // records at all.
  for (uint32_t i = 1; r.plaintext.size() < r.plainLen; ++i) {
    size_t n = std::min<size_t>(r.chunkSize, r.plainLen - r.plaintext.size());
    auto pt = RawOpen(dek, RawHkdfNonce(dek, salt, i), aadFor(i), a.data() + off, n, a.data() + off + n);
    EXPECT_TRUE(pt) << "chunk " << i;
    if (!pt) return r;
    r.plaintext.insert(r.plaintext.end(), pt->begin(), pt->end());
    off += n + 16;
    ++r.records;
  }
  EXPECT_EQ(off, a.size()) << "artifact must end after the last record";
  return r;
}

// ---- Tests ----

Encryptor RsaEncryptor(const Bytes& salt, int64_t chunkSize, uint32_t keyID = 77) {
  // The salt is passed in rather than generated because IndependentOpen needs the same bytes to
  // derive the nonces.
  auto enc = NewEncryptor({WithChunkSize(chunkSize), WithSaltBytes(salt),
                           WithRSAOAEPWrapPublicKeyDER(keyID, fx::PkixDer(fx::RsaKey()), "")});
  EXPECT_TRUE(enc) << enc.error().message;
  return std::move(*enc);
}

TEST(ArtifactFormatTest, LayoutOfA2048BitWrapKeyOpensIndependently) {
  const Bytes salt = ToBytes("salt-for-layout");
  const Bytes plain = fx::Pattern(300000);
  Encryptor enc = RsaEncryptor(salt, 0x20000);
  BytesWriter out;
  ViewReader in(plain);
  auto digest = enc.Encrypt(Background(), &in, &out);
  ASSERT_TRUE(digest) << digest.error().message;
  const Bytes& a = out.bytes();

  // W = 261, header plain part 278 bytes, sealed header 278..301, chunk 1 at 302.
  EXPECT_EQ(U32(a, 9), 261u);
  // 274 is 13 + 261. W is 261 because a 2048-bit key gives 256 bytes of RSA output, after one code
  // byte and four length bytes.
  EXPECT_EQ(U32(a, 274), 8u);
  EXPECT_EQ(a.size(), 300350u);  // 41 + 261 + 300000 + 3 * 16
  EXPECT_EQ(*digest, crypto::Sha256(a));

  RawOpened r = IndependentOpen(fx::RsaKey(), salt, a);
  EXPECT_EQ(r.keyID, 77u);
  EXPECT_EQ(r.chunkSize, 0x20000u);
  EXPECT_EQ(r.plainLen, 300000u);
  EXPECT_EQ(r.records, 3u);
  EXPECT_EQ(r.plaintext, plain);

  // The in-memory form produces the same layout.
  auto mem = enc.Encrypt(Background(), plain);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->artifact.size(), 300350u);
  EXPECT_EQ(mem->digest, crypto::Sha256(mem->artifact));
  EXPECT_EQ(IndependentOpen(fx::RsaKey(), salt, mem->artifact).plaintext, plain);
}

// Record count and sizes at the chunk boundaries, for both sealing paths.
TEST(ArtifactFormatTest, RecordsAtChunkBoundaries) {
  const Bytes salt = ToBytes("s");
  constexpr uint32_t C = 1000;
  struct Case { size_t plain; size_t records; };
  // An exact multiple of C gets no empty trailing record, C + 1 gets a second record of one byte,
  // and empty plaintext leaves just the 302 header bytes.
  const Case cases[] = {{0, 0}, {1, 1}, {C - 1, 1}, {C, 1}, {C + 1, 2}, {3 * C, 3}};
  Encryptor enc = RsaEncryptor(salt, C);
  for (const auto& c : cases) {
    const Bytes plain = fx::Pattern(c.plain);
    auto mem = enc.Encrypt(Background(), plain);
    ASSERT_TRUE(mem) << c.plain;
    // 41 is the 17 plain bytes around the wrapped section plus the 24-byte sealed header; each
    // record adds a 16-byte tag.
    EXPECT_EQ(mem->artifact.size(), 41 + 261 + c.plain + 16 * c.records) << c.plain;
    RawOpened r = IndependentOpen(fx::RsaKey(), salt, mem->artifact);
    EXPECT_EQ(r.plainLen, c.plain);
    EXPECT_EQ(r.records, c.records) << c.plain;
    EXPECT_EQ(r.plaintext, plain);

    BytesWriter out;
    ViewReader in(plain);
    ASSERT_TRUE(enc.Encrypt(Background(), &in, &out));
    EXPECT_EQ(out.bytes().size(), mem->artifact.size());
    EXPECT_EQ(IndependentOpen(fx::RsaKey(), salt, out.bytes()).plaintext, plain);
  }
}

TEST(ArtifactFormatTest, WritesCiphertextAndTagSeparately) {
  // header plain part, header ciphertext, header tag, then (ct, tag) per record.
  const Bytes dek(32, 3), wrapped = serializeWrappedDEK({Bytes(10, 1), 16}), salt = ToBytes("salt");
  const Bytes plain = fx::Pattern(2500);
  fx::LimitedWriter w;
  auto d = writeArtifact(Background(), w, SealParams{dek, 5, wrapped, salt, 1000, plain});
  ASSERT_TRUE(d);
  // 2500 bytes in chunks of 1000 make three records of two writes each, after three header writes:
  // nine calls.
  EXPECT_EQ(w.calls, 3 + 2 * 3);
  EXPECT_EQ(w.data.size(), artifactLength(wrapped.size(), plain.size(), 1000));
}

TEST(ArtifactFormatTest, HelpersEncodeAsDocumented) {
  EXPECT_EQ(encodeU32LE(0xA51C2F90), (std::array<uint8_t, 4>{0x90, 0x2F, 0x1C, 0xA5}));
  Bytes buf{9};
  appendU32(buf, 0x01020304);
  EXPECT_EQ(buf, (Bytes{9, 4, 3, 2, 1}));

  // The wrapped section is 1 + 4 + 2 = 7 bytes, which is the 07000000 after the key ID. Code 17
  // shows as 11, and the closing 08000000 is the sealed header's length.
  const Bytes wrapped = serializeWrappedDEK({Bytes{0xAA, 0xBB}, 17});
  EXPECT_EQ(qarn::testing::Hex(buildHeaderPlainPart(0x11223344, wrapped)),
            "902f1ca5" "00" "44332211" "07000000" "11" "02000000" "aabb" "08000000");

  crypto::Digest hh{};
  hh.fill(0xEE);
  ChunkAAD aad = chunkAAD(0x01020304, hh);
  EXPECT_EQ(qarn::testing::Hex(ByteView(aad).first(4)), "04030201");
  EXPECT_EQ(Bytes(aad.begin() + 4, aad.end()), Bytes(32, 0xEE));
}

TEST(ArtifactFormatTest, NoncesAreDeterministicPerIndexAndMatchRawHkdf) {
  const Bytes dek(32, 0x11), salt = ToBytes("nonce-salt");
  auto n0 = deriveChunkNonce(dek, salt, 0), n1 = deriveChunkNonce(dek, salt, 1);
  ASSERT_TRUE(n0 && n1);
  EXPECT_NE(*n0, *n1);
  // The opener recomputes nonces from DEK, salt and index, so equal inputs must give equal nonces,
  // while a different index or salt must not.
  EXPECT_EQ(*deriveChunkNonce(dek, salt, 1), *n1);
  EXPECT_EQ(Bytes(n1->begin(), n1->end()), RawHkdfNonce(dek, salt, 1));
  EXPECT_EQ(Bytes(n0->begin(), n0->end()), RawHkdfNonce(dek, salt, 0));
  EXPECT_NE(*deriveChunkNonce(dek, ToBytes("other-salt"), 1), *n1);
}

TEST(ArtifactFormatTest, WrongKeyLengthFailsBeforeWriting) {
  fx::LimitedWriter w;
  const Bytes wrapped = serializeWrappedDEK({Bytes(4), 16});
  auto d = writeArtifact(Background(), w, SealParams{Bytes(31), 1, wrapped, ToBytes("s"), 10, Bytes(5)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "chacha20poly1305: bad key length");
  // The key is checked before the plain header goes out, so a bad key leaves nothing in the
  // destination.
  EXPECT_EQ(w.calls, 0);
}

// Cancellation is seen between records; what was written stays written.
class CancelAfterWrites : public Writer {
 public:
  CancelAfterWrites(CancelContext& ctx, int n) : ctx_(ctx), n_(n) {}
  Result<size_t> Write(ByteView in) override {
    // Cancels during the n-th call but still accepts its bytes, so the writer never reports a
    // failure and the stop can come only from the context.
    if (++calls == n_) ctx_.Cancel();
    size += in.size();
    return in.size();
  }
  int calls = 0;
  size_t size = 0;

 private:
  CancelContext& ctx_;
  int n_;
};

TEST(ArtifactFormatTest, CancellationStopsBetweenRecords) {
  CancelContext ctx;
  CancelAfterWrites w(ctx, 5);  // header (3 writes) + record 1 (2 writes)
  const Bytes wrapped = serializeWrappedDEK({Bytes(4), 16});
  auto d = writeArtifact(ctx, w, SealParams{Bytes(32, 1), 1, wrapped, ToBytes("s"), 10, Bytes(35)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "context canceled");
  // The plain part is 17 + 9 bytes (a 4-byte key plus 5), the sealed header 24, and record 1 is 10
  // + 16: 76 bytes in all. The 35-byte plaintext needs four records, so three are never written.
  EXPECT_EQ(w.size, 17 + 9 + 24 + 10 + 16u);

  CancelContext cancelled;
  cancelled.Cancel();
  // The in-memory path checks the context too, and returns an error instead of a partial artifact.
  auto mem = sealArtifactBytes(cancelled, SealParams{Bytes(32, 1), 1, wrapped, ToBytes("s"), 10, Bytes(35)});
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message, "context canceled");
}

TEST(ArtifactFormatTest, WriterErrorStopsAtOnce) {
  const Bytes wrapped = serializeWrappedDEK({Bytes(4), 16});
  fx::LimitedWriter w;
  // The three header writes total 50 bytes, so a limit of 55 is crossed by the fourth call, the
  // 10-byte ciphertext of record 1. Its tag must not be attempted, which is why four calls are
  // expected.
  w.failAfter = 17 + 9 + 24 + 5;  // fails inside record 1
  auto d = writeArtifact(Background(), w, SealParams{Bytes(32, 1), 1, wrapped, ToBytes("s"), 10, Bytes(35)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "disk full");
  EXPECT_EQ(w.calls, 4);
}

}  // namespace
}  // namespace qarn::encrypt
