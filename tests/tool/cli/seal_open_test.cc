// qarn seal, qarn open and qarn keystore list through the real binaries.
#include <gtest/gtest.h>

#include "common/context.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "run_qarn.h"
#include "support/testutil.h"
#include "wrapping_fixtures.h"

namespace qarn::cli {
namespace {

using qarn::testing::BinDir;
using qarn::testing::QarnRun;
using qarn::testing::RunQarn;
using qarn::testing::TempDir;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return b;
}

class SealOpenTest : public ::testing::Test {
 protected:
  TempDir dir_;
  worker::testing::WrapKeys wrap_ = worker::testing::WriteWrapKeys(dir_);
  worker::testing::KeyFiles priv_ = worker::testing::WriteKeyFiles(dir_);
};

TEST_F(SealOpenTest, RoundTripThroughFilesAndPipes) {
  const Bytes plain = Pattern(300000);
  const std::string in = dir_.File("plain.bin"), art = dir_.File("a.art"), out = dir_.File("plain.out");
  ASSERT_TRUE(platform::WriteFile(in, plain, 0644));
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkcs1Pem, "--key-id", "42", "--salt", "pepper", "--chunk-size",
                          "65536", "--out", art, in});
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  auto artifact = platform::ReadFile(art);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->size(), 41u + 261 + 300000 + 16 * 5);
  auto raw = worker::testing::RawOpenArtifact(qarn::sign::testing::RsaKey().pkey.get(), AsBytes("pepper"), *artifact);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->keyID, 42u);
  EXPECT_EQ(raw->chunkSize, 65536u);

  QarnRun open = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "pepper", "--out", out, art});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(*platform::ReadFile(out), plain);

  // Standard input to standard output, with the default chunk size and a PKCS#8 key.
  seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "-"}, plain);
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  EXPECT_EQ(seal.out.size(), 41u + 261 + 300000 + 16 * 3);
  open = RunQarn({"open", "--key", priv_.pkcs8, "--salt", "s", "-"}, ToBytes(seal.out));
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out, AsChars(plain));
}

// Files of several MiB are sealed and opened on several threads: the
// artifact opens record by record from a pipe as well, and one damaged
// record in the middle still leaves no output.
TEST_F(SealOpenTest, LargeFilesRoundTripOnSeveralThreads) {
  const Bytes plain = Pattern((6u << 20) + 12345);
  const std::string in = dir_.File("big.bin"), art = dir_.File("big.art"), out = dir_.File("big.out");
  ASSERT_TRUE(platform::WriteFile(in, plain, 0644));
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "5", "--salt", "s", "--out", art, in});
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  Bytes artifact = *platform::ReadFile(art);
  QarnRun open = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", out, art});
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(*platform::ReadFile(out), plain);
  open = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "-"}, artifact);
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out, AsChars(plain));
  // Sealed on several threads to a pipe as well.
  QarnRun piped = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "5", "--salt", "s", in});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out.size(), artifact.size());
  open = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "-"}, Bytes(piped.out.begin(), piped.out.end()));
  ASSERT_EQ(open.exit_code, 0) << open.err;
  EXPECT_EQ(open.out, AsChars(plain));

  artifact[artifact.size() / 2] ^= 1;
  ASSERT_TRUE(platform::WriteFile(art, artifact, 0644));
  const std::string fresh = dir_.File("fresh.out");
  open = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", fresh, art});
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_NE(open.err.find("authentication failed"), std::string::npos) << open.err;
  EXPECT_FALSE(platform::ReadFile(fresh));
}

TEST_F(SealOpenTest, OpenWritesNothingUnlessEverythingAuthenticates) {
  const std::string art = dir_.File("a.art"), out = dir_.File("out.bin");
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--out", art, "-"},
                         Pattern(1000));
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  Bytes damaged = *platform::ReadFile(art);
  damaged.back() ^= 1;
  const std::string damagedPath = dir_.File("damaged.art");
  ASSERT_TRUE(platform::WriteFile(damagedPath, damaged, 0644));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"open", "--key", priv_.pkcs1, "--salt", "t", "--out", out, art},
       art + ": header authentication failed (wrong salt, or not this artifact)"},
      {{"open", "--key", priv_.other, "--salt", "s", "--out", out, art},
       art + ": dek unwrap failed (the key does not match this artifact)"},
      {{"open", "--key", priv_.other, "--salt", "s", "-"},
       "standard input: dek unwrap failed (the key does not match this artifact)"},
      {{"open", "--key", priv_.pkcs1, "--salt", "s", "--out", out, damagedPath},
       damagedPath + ": chunk 1 authentication failed"},
      {{"open", "--key", priv_.ec, "--salt", "s", "--out", out, art}, "private key is not rsa"},
      {{"open", "--key", priv_.missing, "--salt", "s", "--out", out, art}, "no such file or directory"},
      {{"open", "--key", priv_.pkcs1, "--out", out, art}, "--salt is required"},
  };
  const Bytes artifact = *platform::ReadFile(art);
  for (const Case& c : cases) {
    QarnRun run = RunQarn(c.args, c.args.back() == "-" ? artifact : Bytes{});
    EXPECT_EQ(run.exit_code, 2) << c.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(platform::ReadFile(out)) << "no output file for: " << c.err;
  }
}

// With --out the plaintext is written as records open, so a fault after the
// first records must still leave the target as it was and no temporary file.
TEST_F(SealOpenTest, FailedOpenLeavesTheTargetAndNoTemporaryFile) {
  const std::string art = dir_.File("big.art");
  const Bytes plain = Pattern(300000);
  const std::string in = dir_.File("big.bin");
  ASSERT_TRUE(platform::WriteFile(in, plain, 0644));
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--chunk-size", "65536",
                          "--out", art, in});
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  const Bytes good = *platform::ReadFile(art);
  Bytes lastRecord = good, truncated = good, trailing = good;
  lastRecord[lastRecord.size() - 20] ^= 1;
  truncated.pop_back();
  trailing.push_back(0);
  struct Case {
    const char* name;
    const Bytes& artifact;
    std::string err;
  } cases[] = {
      {"last record damaged", lastRecord, "chunk 5 authentication failed"},
      {"last byte missing", truncated, "artifact truncated"},
      {"a byte after the end", trailing, "trailing data after artifact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outDir;
    const std::string bad = dir_.File("bad.art"), target = outDir.File("plain.out");
    ASSERT_TRUE(platform::WriteFile(bad, c.artifact, 0644));
    ASSERT_TRUE(platform::WriteFile(target, AsBytes("previous"), 0644));
    QarnRun run = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", target, bad});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(*platform::ReadFile(target), ToBytes("previous"));
    auto entries = platform::ListDir(outDir.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << "left behind: " << entries->back().name;
  }
  // The good artifact replaces the target whole, from a file and from a pipe.
  TempDir outDir;
  const std::string target = outDir.File("plain.out");
  ASSERT_TRUE(platform::WriteFile(target, AsBytes("previous"), 0644));
  QarnRun run = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", target, art});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(*platform::ReadFile(target), plain);
  run = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", target, "-"}, good);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(*platform::ReadFile(target), plain);
  EXPECT_EQ(platform::ListDir(outDir.path())->size(), 1u);
}

// To standard output the records that opened are written as they come; a
// fault later on stops with exit 2 and says the output is incomplete, while
// a fault before the first record writes nothing.
TEST_F(SealOpenTest, OpenToStandardOutputStreamsAndFlagsAnIncompleteOutput) {
  const Bytes plain = Pattern(300000);
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--chunk-size", "65536", "-"},
                         plain);
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  const Bytes good = ToBytes(seal.out);
  Bytes lastRecord = good, firstRecord = good, truncated = good;
  lastRecord[lastRecord.size() - 20] ^= 1;
  firstRecord[41 + 261 + 3] ^= 1;
  truncated.resize(truncated.size() - 100);
  struct Case {
    const char* name;
    const Bytes& artifact;
    size_t written;  // the authentic prefix that reaches standard output
    std::string err;
  } cases[] = {
      {"last record damaged", lastRecord, 4 * 65536, "chunk 5 authentication failed"},
      {"cut short in the last record", truncated, 4 * 65536, "artifact truncated"},
      {"first record damaged", firstRecord, 0, "chunk 1 authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QarnRun run = RunQarn({"open", "--key", priv_.pkcs1, "--salt", "s", "-"}, c.artifact);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("standard input: " + c.err), std::string::npos) << run.err;
    ASSERT_EQ(run.out.size(), c.written);
    EXPECT_EQ(run.out, AsChars(ByteView(plain).first(c.written)));
    EXPECT_EQ(run.err.find("incomplete") != std::string::npos, c.written > 0) << run.err;
  }
}

TEST_F(SealOpenTest, SealRejectsBadArguments) {
  const std::string in = dir_.File("p.bin");
  ASSERT_TRUE(platform::WriteFile(in, AsBytes("x"), 0644));
  const std::vector<std::string> cases[] = {
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "0", "--salt", "s", in},
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "4294967296", "--salt", "s", in},
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "+1", "--salt", "s", in},
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "1", in},
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--chunk-size", "0", in},
      {"seal", "--pub", wrap_.ecPem, "--key-id", "1", "--salt", "s", in},
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s"},
  };
  for (const auto& args : cases) {
    QarnRun run = RunQarn(args);
    EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST_F(SealOpenTest, KeystoreListShowsIdsInOrder) {
  const std::string ks = dir_.File("keys.vks");
  for (uint32_t id : {7u, 3u}) {
    auto enc = encrypt::NewEncryptor({encrypt::WithRSAOAEPWrapPublicKeyDER(
        id, worker::testing::PkixDerOf(qarn::sign::testing::RsaKey().pkey.get()), id == 3 ? "RSAES_OAEP_SHA_1" : "")});
    ASSERT_TRUE(enc);
    ASSERT_TRUE(enc->WriteWrappedDEKKeystoreFile(Background(), ks));
  }
  QarnRun run = RunQarn({"keystore", "list", ks});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "3 RSAES_OAEP_SHA_1\n7 RSAES_OAEP_SHA_256\n");

  ASSERT_TRUE(platform::WriteFile(ks, AsBytes("VKS1\x02"), 0644));
  run = RunQarn({"keystore", "list", ks});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("invalid keystore file"), std::string::npos) << run.err;
  EXPECT_EQ(RunQarn({"keystore", "show", ks}).exit_code, 2);
}

}  // namespace
}  // namespace qarn::cli
