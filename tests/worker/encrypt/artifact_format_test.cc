// The artifact byte layout and sealing rules, checked against an opener that
// talks to OpenSSL directly instead of going through the library.
#include <gtest/gtest.h>

#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/artifact_sealer.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/test_fixtures.h"
#include "worker/encrypt/wrapped_dek.h"
#include "support/reference/raw_artifact.h"
#include "support/testutil.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;

// Pins the artifact's byte layout by sealing known data and checking sizes, offsets and plaintext
// against worked numbers and an opener built on OpenSSL alone. The first tests go through an
// Encryptor with an RSA wrap key; the later ones call writeArtifact and its helpers with fixed
// keys, so write counts and partial output can be predicted. Writers that count, cancel or fail
// show where sealing stops. An artifact is a plain header holding the wrapped key, a 24-byte
// sealed header, then records that each add a 16-byte tag.
uint32_t U32(ByteView b, size_t at) { return LoadU32Le(b.data() + at); }

// IndependentOpen opens with OpenSSL calls only; the shared opener fails the
// test on any deviation from the layout.
qarn::testing::RawOpened IndependentOpen(const Bytes& salt, ByteView a) {
  auto r = qarn::testing::RawOpenArtifact(fx::RsaKey().pkey.get(), salt, a);
  // On failure an empty result is returned, so the caller's comparisons run without dereferencing
  // an error.
  return r ? std::move(*r) : qarn::testing::RawOpened{};
}

Encryptor RsaEncryptor(const Bytes& salt, int64_t chunkSize, uint32_t keyID = 77) {
  auto enc = NewEncryptor({WithChunkSize(chunkSize), WithSaltBytes(salt),
                           WithRSAOAEPWrapPublicKeyDER(keyID, fx::PkixDer(fx::RsaKey()), "")});
  EXPECT_TRUE(enc) << enc.error().message;
  return std::move(*enc);
}

TEST(ArtifactFormatTest, LayoutOfA2048BitWrapKeyOpensIndependently) {
  const Bytes salt = ToBytes("salt-for-layout");
  const Bytes plain = fx::Pattern(300000);
  // The chunk size is 131072, so 300000 bytes make two full records and one of 37856.
  Encryptor enc = RsaEncryptor(salt, 0x20000);
  BytesWriter out;
  ViewReader in(plain);
  auto digest = enc.Encrypt(Background(), &in, &out);
  ASSERT_TRUE(digest) << digest.error().message;
  const Bytes& a = out.bytes();

  // W = 261, header plain part 278 bytes, sealed header 278..301, chunk 1 at 302.
  EXPECT_EQ(U32(a, 9), 261u);
  // The wrapped key starts at 13 and is 261 bytes long (1 code byte, 4 length bytes, 256 of RSA
  // ciphertext), which puts the sealed body's length field at 274.
  EXPECT_EQ(U32(a, 274), 8u);
  EXPECT_EQ(a.size(), 300350u);  // 41 + 261 + 300000 + 3 * 16
  EXPECT_EQ(*digest, crypto::Sha256(a));

  qarn::testing::RawOpened r = IndependentOpen(salt, a);
  EXPECT_EQ(r.keyID, 77u);
  EXPECT_EQ(r.chunkSize, 0x20000u);
  EXPECT_EQ(r.wrapAlg, 16) << "wrap code";
  EXPECT_EQ(r.records, 3u);
  EXPECT_EQ(r.plaintext, plain);

  // The in-memory form produces the same layout.
  auto mem = enc.Encrypt(Background(), plain);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->artifact.size(), 300350u);
  EXPECT_EQ(mem->digest, crypto::Sha256(mem->artifact));
  EXPECT_EQ(IndependentOpen(salt, mem->artifact).plaintext, plain);
}

// Record count and sizes at the chunk boundaries, for both sealing paths.
TEST(ArtifactFormatTest, RecordsAtChunkBoundaries) {
  const Bytes salt = ToBytes("s");
  constexpr uint32_t C = 1000;
  struct Case { size_t plain; size_t records; };
  // Zero bytes give no record at all, and an exact multiple of the chunk size gets no empty record
  // at the end: 3000 bytes make 3 records, 1001 make 2.
  const Case cases[] = {{0, 0}, {1, 1}, {C - 1, 1}, {C, 1}, {C + 1, 2}, {3 * C, 3}};
  Encryptor enc = RsaEncryptor(salt, C);
  for (const auto& c : cases) {
    const Bytes plain = fx::Pattern(c.plain);
    auto mem = enc.Encrypt(Background(), plain);
    ASSERT_TRUE(mem) << c.plain;
    // For 1001 bytes this is 41 + 261 + 1001 + 32 = 1335, where 41 is 17 fixed header bytes plus
    // the 24-byte sealed header.
    EXPECT_EQ(mem->artifact.size(), 41 + 261 + c.plain + 16 * c.records) << c.plain;
    qarn::testing::RawOpened r = IndependentOpen(salt, mem->artifact);
    EXPECT_EQ(r.records, c.records) << c.plain;
    EXPECT_EQ(r.plaintext, plain);

    BytesWriter out;
    ViewReader in(plain);
    ASSERT_TRUE(enc.Encrypt(Background(), &in, &out));
    EXPECT_EQ(out.bytes().size(), mem->artifact.size());
    EXPECT_EQ(IndependentOpen(salt, out.bytes()).plaintext, plain);
  }
}

TEST(ArtifactFormatTest, WritesCiphertextAndTagSeparately) {
  // header plain part, header ciphertext, header tag, then (ct, tag) per record.
  const Bytes dek(32, 3), wrapped = serializeWrappedDEK({Bytes(10, 1), 16}), salt = ToBytes("salt");
  const Bytes plain = fx::Pattern(2500);
  fx::LimitedWriter w;
  auto d = writeArtifact(Background(), w, SealParams{dek, 5, wrapped, salt, 1000, plain});
  ASSERT_TRUE(d);
  // 2500 bytes in chunks of 1000 make 3 records, so 3 + 6 = 9 writes.
  EXPECT_EQ(w.calls, 3 + 2 * 3);
  // The length can be computed before sealing: 41 + 15 + 2500 + 48 = 2604, the wrapped key being
  // 10 bytes plus its 5-byte prefix.
  EXPECT_EQ(w.data.size(), artifactLength(wrapped.size(), plain.size(), 1000));
}

TEST(ArtifactFormatTest, HelpersEncodeAsDocumented) {
  EXPECT_EQ(encodeU32LE(0xA51C2F90), (std::array<uint8_t, 4>{0x90, 0x2F, 0x1C, 0xA5}));
  Bytes buf{9};
  // Appending keeps the byte that is already in the buffer.
  appendU32(buf, 0x01020304);
  EXPECT_EQ(buf, (Bytes{9, 4, 3, 2, 1}));

  // Two ciphertext bytes serialize to 1 + 4 + 2 = 7, the length seen in the header below.
  const Bytes wrapped = serializeWrappedDEK({Bytes{0xAA, 0xBB}, 17});
  EXPECT_EQ(qarn::testing::Hex(buildHeaderPlainPart(0x11223344, wrapped)),
            "902f1ca5" "00" "44332211" "07000000" "11" "02000000" "aabb" "08000000");

  crypto::Digest hh{};
  hh.fill(0xEE);
  // The associated data is the little-endian index followed by the 32-byte header hash, 36 bytes
  // in all. It ties a record to both its position and its header.
  ChunkAAD aad = chunkAAD(0x01020304, hh);
  EXPECT_EQ(qarn::testing::Hex(ByteView(aad).first(4)), "04030201");
  EXPECT_EQ(Bytes(aad.begin() + 4, aad.end()), Bytes(32, 0xEE));
}

TEST(ArtifactFormatTest, NoncesAreDeterministicPerIndexAndMatchRawHkdf) {
  const Bytes dek(32, 0x11), salt = ToBytes("nonce-salt");
  auto n0 = deriveChunkNonce(dek, salt, 0), n1 = deriveChunkNonce(dek, salt, 1);
  ASSERT_TRUE(n0 && n1);
  EXPECT_NE(*n0, *n1);
  EXPECT_EQ(*deriveChunkNonce(dek, salt, 1), *n1);
  EXPECT_EQ(Bytes(n1->begin(), n1->end()), qarn::testing::RawHkdfNonce(dek, salt, 1));
  EXPECT_EQ(Bytes(n0->begin(), n0->end()), qarn::testing::RawHkdfNonce(dek, salt, 0));
  // The salt takes part in the derivation, so the same key and index under another salt give
  // another nonce.
  EXPECT_NE(*deriveChunkNonce(dek, ToBytes("other-salt"), 1), *n1);
}

TEST(ArtifactFormatTest, WrongKeyLengthFailsBeforeWriting) {
  fx::LimitedWriter w;
  const Bytes wrapped = serializeWrappedDEK({Bytes(4), 16});
  // The key is one byte short. It has to be refused before the header goes out, or the writer
  // would be left with a partial artifact.
  auto d = writeArtifact(Background(), w, SealParams{Bytes(31), 1, wrapped, ToBytes("s"), 10, Bytes(5)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "chacha20poly1305: bad key length");
  EXPECT_EQ(w.calls, 0);
}

// Cancellation is seen between records; what was written stays written.
class CancelAfterWrites : public Writer {
 public:
  CancelAfterWrites(CancelContext& ctx, int n) : ctx_(ctx), n_(n) {}
  Result<size_t> Write(ByteView in) override {
    // The context is cancelled during write n, yet that write still reports full success, so the
    // sealer has to notice the cancellation by itself.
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
  // Plain header 17 + 9, sealed header 24, then record 1 with 10 + 16: 76 bytes. The 35-byte input
  // would have made 4 records.
  EXPECT_EQ(w.size, 17 + 9 + 24 + 10 + 16u);

  CancelContext cancelled;
  cancelled.Cancel();
  // The in-memory form returns the error and no partial artifact.
  auto mem = sealArtifactBytes(cancelled, SealParams{Bytes(32, 1), 1, wrapped, ToBytes("s"), 10, Bytes(35)});
  ASSERT_FALSE(mem);
  EXPECT_EQ(mem.error().message, "context canceled");
}

TEST(ArtifactFormatTest, WriterErrorStopsAtOnce) {
  const Bytes wrapped = serializeWrappedDEK({Bytes(4), 16});
  fx::LimitedWriter w;
  w.failAfter = 17 + 9 + 24 + 5;  // fails inside record 1
  auto d = writeArtifact(Background(), w, SealParams{Bytes(32, 1), 1, wrapped, ToBytes("s"), 10, Bytes(35)});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "disk full");
  // Three header writes and the ciphertext of record 1, which crosses the limit; its tag is not
  // attempted.
  EXPECT_EQ(w.calls, 4);
}

}  // namespace
}  // namespace qarn::encrypt
