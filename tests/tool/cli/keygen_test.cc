// `qarn keygen` through the real executable, and the tools and the worker
// taking the keys it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "worker/crypto/ossl.h"
#include "platform/file.h"
#include "run_qarn.h"
#include "worker/sign/verify.h"
#include "support/testutil.h"
#include "worker/process/local_signer.h"

namespace qarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadText(const std::string& path) {
  auto b = platform::ReadFile(path);
  EXPECT_TRUE(b) << path;
  return b ? std::string(AsChars(*b)) : std::string();
}

// QuickBundle is a bundle: its length, the tag 00 00 00 6D, then `payload`.
Bytes QuickBundle(std::string_view payload) {
  Bytes b = FromHex("00000000 0000006d");
  Append(b, AsBytes(payload));
  StoreU32Le(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

TEST(KeygenTest, WritesAKeyPairThatSignVerifyAndTheWorkerTake) {
  TempDir dir;
  const std::string key = dir.File("sign.pem");
  const std::string pub = dir.File("sign.pub.pem");
  QarnRun run = RunQarn({"keygen", "-o", key, "--pub", pub, "--bits", "2048"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(EntryNames(dir.path()), (std::vector<std::string>{"sign.pem", "sign.pub.pem"}));  // no temporary files

  const std::string keyText = ReadText(key);
  const std::string pubText = ReadText(pub);
  EXPECT_THAT(keyText, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(pubText, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  auto priv = worker::parseRSAPrivateKeyFromPEM(AsBytes(keyText));
  ASSERT_TRUE(priv) << priv.error().message;
  EXPECT_EQ(EVP_PKEY_get_bits(priv->pkey.get()), 2048);
  auto pubKey = sign::ParseRSAPublicKeyPEM(AsBytes(pubText));
  ASSERT_TRUE(pubKey) << pubKey.error().message;
  EXPECT_EQ(EVP_PKEY_eq(priv->pkey.get(), pubKey->pkey.get()), 1);  // the two halves of one pair
#ifndef _WIN32
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(key).permissions() & perms::all, perms::owner_read | perms::owner_write);
#endif

  // qarn sign takes the private key, qarn verify the public one.
  const std::string bundle = dir.File("app.bundle");
  ASSERT_TRUE(platform::WriteFile(bundle, QuickBundle("app"), 0644));
  run = RunQarn({"sign", "--key", key, "--key-id", "3", bundle});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  run = RunQarn({"verify", "--pub", pub, dir.File("app_signed.bundle")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith(dir.File("app_signed.bundle") + ": OK\nkey id: 3\n"));

  // The worker signs with it...
  const std::string signedData = dir.File("signed.bin");
  run = RunQarn({"call", "sign_data", "--set", "data=aGk=", "--set", "signing.enabled:=true", "--set",
                 "signing.key_path=" + key, "--set", "signing.key_id=9", "--out", signedData});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  run = RunQarn({"verify", "--pub", pub, signedData});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("key id: 9\n"));

  // ...and wraps data keys under the public half.
  const std::string keystore = dir.File("keys.vks");
  run = RunQarn({"call", "generate_keystore", "--set", "keystore_path=" + keystore, "--set",
                 "encryption.wrap_key_path=" + pub, "--set", "encryption.key_id:=7"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(RunQarn({"keystore", "list", keystore}).out, "7 RSAES_OAEP_SHA_256\n");
}

TEST(KeygenTest, DefaultSizeAndThePublicKeyOnStandardOutput) {
  TempDir dir;
  const std::string key = dir.File("k.pem");
  QarnRun run = RunQarn({"keygen", "--out", key, "--pub", "-"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto priv = worker::parseRSAPrivateKeyFromPEM(AsBytes(ReadText(key)));
  ASSERT_TRUE(priv) << priv.error().message;
  EXPECT_EQ(EVP_PKEY_get_bits(priv->pkey.get()), 3072);
  auto pubKey = sign::ParseRSAPublicKeyPEM(AsBytes(run.out));
  ASSERT_TRUE(pubKey) << run.out;
  EXPECT_EQ(EVP_PKEY_eq(priv->pkey.get(), pubKey->pkey.get()), 1);
  EXPECT_EQ(EntryNames(dir.path()), std::vector<std::string>{"k.pem"});
}

#ifndef _WIN32
// The files that hold a private key are made owner-only by one rule: exactly
// 0600, even under a umask that would take the owner's write bit away.
TEST(KeygenTest, SecretFilesAreReadWriteForTheirOwnerAloneWhateverTheUmask) {
  TempDir dir;
  const std::string key = dir.File("k.pem");
  const std::string config = dir.File("signer.json");
  const mode_t previous = ::umask(0277);
  QarnRun keygen = RunQarn({"keygen", "--out", key, "--bits", "2048"});
  QarnRun signerConfig = RunQarn({"signer-config", "--key", key, "--out", config});
  ::umask(previous);
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  ASSERT_EQ(signerConfig.exit_code, 0) << signerConfig.err;
  using std::filesystem::perms;
  for (const std::string& path : {key, config}) {
    EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all, perms::owner_read | perms::owner_write)
        << path;
  }
}
#endif

TEST(KeygenTest, NeverWritesOverAFileAndRefusesBadUsage) {
  TempDir dir;
  const std::string existing = dir.File("old.pem");
  ASSERT_TRUE(platform::WriteFile(existing, AsBytes("old key"), 0600));
  const std::string fresh = dir.File("new.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // part of standard error
  };
  const Case cases[] = {
      {"the private key exists", {"--out", existing, "--pub", fresh}, existing + " exists; not written over"},
      {"the public key exists", {"--out", fresh, "--pub", existing}, existing + " exists; not written over"},
      {"no --out", {"--pub", fresh}, "--out is required"},
      {"private key to standard output", {"-o", "-"}, "a private key is not written to standard output"},
      {"both to one file", {"-o", fresh, "--pub", dir.path() + "/./new.pem"}, "--out and --pub name the same file"},
      {"an unsupported size", {"-o", fresh, "--bits", "1024"}, "--bits must be 2048, 3072 or 4096"},
      {"a size that is no number", {"-o", fresh, "--bits", "2k"}, "--bits must be 2048, 3072 or 4096"},
      {"a stray argument", {"-o", fresh, "extra"}, "unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QarnRun run = RunQarn(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_EQ(ReadText(existing), "old key");
    EXPECT_EQ(EntryNames(dir.path()), std::vector<std::string>{"old.pem"});
  }
}

}  // namespace
}  // namespace qarn::testing
