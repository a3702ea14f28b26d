// Sealing and opening files on several threads, through a mapped output or
// a stream written in order: the same bytes as the one-thread sealer, and
// the same errors, at the same record, as the reader that goes in order.
#include <gtest/gtest.h>

#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/artifact_format.h"
#include "worker/encrypt/artifact_reader.h"
#include "worker/encrypt/artifact_sealer.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "worker/encrypt/test_fixtures.h"
#include "worker/encrypt/wrapped_dek.h"
#include "platform/file.h"
#include "platform/worker_pool.h"
#include "support/testutil.h"

namespace qarn::encrypt {
namespace {

namespace fx = testing;
using qarn::testing::Hex;
using qarn::testing::TempDir;

const Bytes kSalt = ToBytes("parallel-salt");
const Bytes kDEK(32, 0x5A);

// Small mapped windows, so that small files cross several.
constexpr uint64_t kWindow = 64 * 1024;

// Seals `plain` (written to a file) with writeArtifactFile on `threads`.
Bytes SealFile(const TempDir& dir, const Bytes& plain, const SealParams& p, unsigned threads,
               uint64_t window = kWindow) {
  const std::string in = dir.File("plain"), out = dir.File("sealed");
  EXPECT_TRUE(platform::WriteFile(in, plain, 0644));
  auto reader = platform::FileReader::Open(in);
  auto target = platform::FileReplacer::Create(out, 0644);
  EXPECT_TRUE(reader && target);
  platform::WorkerPool pool(threads);
  auto st = writeArtifactFile(Background(), *target, p, *reader, plain.size(), pool, window);
  EXPECT_TRUE(st) << st.error().message;
  EXPECT_TRUE(target->Commit());
  return *platform::ReadFile(out);
}

// Seals `plain` (written to a file) with writeArtifactStream on `threads`
// into memory, a stream written in order.
Bytes SealStream(const TempDir& dir, const Bytes& plain, const SealParams& p, unsigned threads,
                 uint64_t window = kWindow) {
  const std::string in = dir.File("plain");
  EXPECT_TRUE(platform::WriteFile(in, plain, 0644));
  auto reader = platform::FileReader::Open(in);
  EXPECT_TRUE(reader);
  platform::WorkerPool pool(threads);
  BytesWriter out;
  auto st = writeArtifactStream(Background(), out, p, *reader, plain.size(), pool, window);
  EXPECT_TRUE(st) << st.error().message;
  return out.bytes();
}

TEST(ParallelArtifactTest, SealsTheBytesOfTheOneThreadSealer) {
  TempDir dir;
  const Bytes wrapped = serializeWrappedDEK({Bytes(7, 0xC3), 16});
  struct Case {
    size_t size;
    uint32_t chunk;
  } cases[] = {
      {0, 4096},                 // header only
      {4096, 4096},              // one full record
      {4097 * 3, 4096},          // a short last record
      {300000, 4096},            // many mapped windows
      {(3u << 20) + 3, 1u << 20}, // chunks larger than a window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes plain = fx::Pattern(c.size);
    SealParams p{kDEK, 77, wrapped, kSalt, c.chunk, plain};
    auto memory = sealArtifactBytes(Background(), p);
    ASSERT_TRUE(memory);
    EXPECT_EQ(SealFile(dir, plain, p, 6), memory->artifact);
    EXPECT_EQ(SealStream(dir, plain, p, 6), memory->artifact);
  }
  // Bytes sealed by the one-thread sealer before the parallel one existed
  // (fixed key, salt, wrapped key and data): the format did not move.
  const Bytes plain = fx::Pattern(3u << 20);
  SealParams p{kDEK, 77, wrapped, kSalt, 0x20000, plain};
  EXPECT_EQ(Hex(crypto::Sha256(SealFile(dir, plain, p, 4, kMappedWindowBytes))),
            "9c94ec71110f32b5903ede631d259ced65d3e22b1ad55b7c46ce41b700a73885");
  EXPECT_EQ(Hex(crypto::Sha256(SealStream(dir, plain, p, 4, kMappedWindowBytes))),
            "9c94ec71110f32b5903ede631d259ced65d3e22b1ad55b7c46ce41b700a73885");
}

TEST(ParallelArtifactTest, OpensWithTheErrorsOfTheReaderInOrder) {
  TempDir dir;
  const crypto::RsaPrivateKey& kek = fx::RsaKey();
  auto ct = crypto::RsaOaepEncrypt(fx::PublicOf(kek), EVP_sha256(), kDEK);
  ASSERT_TRUE(ct);
  const Bytes wrapped = serializeWrappedDEK({*ct, 16});
  const uint32_t C = 4096;
  const Bytes plain = fx::Pattern(300000);  // records 1..74, 16 to a window
  SealParams p{kDEK, 3, wrapped, kSalt, C, plain};
  const Bytes good = sealArtifactBytes(Background(), p)->artifact;
  const size_t records = buildHeaderPlainPart(3, wrapped).size() + kSealedHeaderLen;
  auto recordAt = [&](size_t i) { return records + (i - 1) * (C + kTagLen); };

  Bytes lateAndEarly = good, onlyLate = good, truncated = good, trailing = good;
  lateAndEarly[recordAt(70) + 9] ^= 1;  // in the last window
  lateAndEarly[recordAt(20) + 9] ^= 1;  // in the second: reported
  lateAndEarly[recordAt(31) + 9] ^= 1;  // later in the same window
  onlyLate[recordAt(60) + 4111] ^= 1;   // a tag byte
  truncated.resize(truncated.size() - 1);
  trailing.push_back(0);
  Bytes wrongSalt = good;
  struct Case {
    const char* name;
    const Bytes& artifact;
    ByteView salt;
    std::string err;
    OpenStage stage;
  } cases[] = {
      {"good", good, kSalt, "", OpenStage::kDone},
      {"two damaged records", lateAndEarly, kSalt, "chunk 20 authentication failed", OpenStage::kRecords},
      {"a damaged tag", onlyLate, kSalt, "chunk 60 authentication failed", OpenStage::kRecords},
      {"last byte missing", truncated, kSalt, "artifact truncated", OpenStage::kRecords},
      {"a byte too many", trailing, kSalt, "trailing data after artifact", OpenStage::kRecords},
      {"wrong salt", wrongSalt, AsBytes("pepper"), "header authentication failed", OpenStage::kSealedHeader},
  };
  platform::WorkerPool pool(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir.File("a.art"), out = dir.File("plain.out");
    ASSERT_TRUE(platform::WriteFile(in, c.artifact, 0644));
    auto reader = platform::FileReader::Open(in);
    ASSERT_TRUE(reader);
    auto target = platform::FileReplacer::Create(out, 0644);
    ASSERT_TRUE(target);
    OpenStage stage = OpenStage::kHeader;
    auto st = OpenArtifactFile(kek, c.salt, *reader, c.artifact.size(), *target, pool, &stage, kWindow);
    EXPECT_EQ(stage, c.stage);
    // The reader in order agrees on every case.
    ViewReader whole(c.artifact);
    BytesWriter streamed;
    auto inOrder = OpenArtifactTo(kek, c.salt, whole, streamed);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message;
      ASSERT_TRUE(inOrder);
      ASSERT_TRUE(target->Commit());
      EXPECT_EQ(*platform::ReadFile(out), plain);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.err);
      ASSERT_FALSE(inOrder);
      EXPECT_EQ(inOrder.error().message, c.err);
    }
  }
}

TEST(ParallelArtifactTest, AFileThatChangesSizeWhileSealedFails) {
  TempDir dir;
  const std::string in = dir.File("plain"), out = dir.File("sealed");
  const Bytes plain = fx::Pattern(300000);
  ASSERT_TRUE(platform::WriteFile(in, plain, 0644));
  const Bytes wrapped = serializeWrappedDEK({Bytes(7, 1), 16});
  for (int64_t delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    auto reader = platform::FileReader::Open(in);
    auto target = platform::FileReplacer::Create(out, 0644);
    ASSERT_TRUE(reader && target);
    platform::WorkerPool pool(3);
    SealParams p{kDEK, 1, wrapped, kSalt, 65536, {}};
    auto st = writeArtifactFile(Background(), *target, p, *reader, plain.size() + delta, pool, kWindow);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "plaintext changed size while reading");
    BytesWriter stream;
    st = writeArtifactStream(Background(), stream, p, *reader, plain.size() + delta, pool, kWindow);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "plaintext changed size while reading");
  }
}

}  // namespace
}  // namespace qarn::encrypt
