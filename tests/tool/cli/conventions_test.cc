// What every qarn subcommand shares, through the real executable: the
// version, -h and --help, unknown options, "-" for standard input, and
// failed writes to standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tool/cli/command.h"
#include "worker/crypto/rsa_keygen.h"
#include "platform/file.h"
#include "platform/process.h"
#include "run_qarn.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(QarnConventionsTest, Version) {
  for (const char* form : {"--version", "version"}) {
    QarnRun run = RunQarn({form});
    EXPECT_EQ(run.exit_code, 0) << form;
    EXPECT_EQ(run.out, "qarn " QARN_VERSION_TEXT "\n") << form;
    EXPECT_EQ(run.err, "") << form;
  }
  EXPECT_EQ(RunQarn({"--version", "x"}).exit_code, 2);
}

// Every registered command, including ones added later, shows its help for
// -h and --help and takes an unknown dash word for an unknown option (not a
// file name, which would make each command fail in its own way).
TEST(QarnConventionsTest, EveryCommandTakesHelpAndRejectsUnknownOptions) {
  for (const cli::Command* c : cli::Commands()) {
    const std::string name(c->name);
    SCOPED_TRACE(name);
    for (const char* help : {"-h", "--help"}) {
      QarnRun run = RunQarn({name, help});
      EXPECT_EQ(run.exit_code, 0) << help << ": " << run.err;
      EXPECT_EQ(run.out, c->help) << help;
      EXPECT_THAT(run.out, StartsWith("usage: qarn " + name));
    }
    QarnRun run = RunQarn({name, "-x", "file"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("unknown option -x"));
  }
  QarnRun run = RunQarn({"-x"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("unknown option -x"));
}

// A key pair, a bundle signed with it and a keystore under it, made once.
class QarnStdioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    keys_ = new worker::testing::KeyFiles(worker::testing::WriteKeyFiles(*dir_));
    auto pem = crypto::EncodePkixPublicKeyPem(sign::testing::RsaKey().pkey.get());
    ASSERT_TRUE(pem) << pem.error().message;
    ASSERT_TRUE(platform::WriteFile(Pub(), AsBytes(*pem), 0644));
    Bytes bundle = FromHex("0d000000 0000006d");
    Append(bundle, AsBytes("hello"));
    ASSERT_TRUE(platform::WriteFile(dir_->File("app.bundle"), bundle, 0644));
    QarnRun run = RunQarn({"sign", "--key", keys_->pkcs1, "--key-id", "5", dir_->File("app.bundle")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = RunQarn({"call", "generate_keystore", "--set", "keystore_path=" + Keystore(), "--set",
                   "encryption.wrap_key_path=" + Pub(), "--set", "encryption.key_id:=4"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
    keys_ = nullptr;
    dir_ = nullptr;
  }
  static std::string Pub() { return dir_->File("pub.pem"); }
  static std::string Signed() { return dir_->File("app_signed.bundle"); }
  static std::string Keystore() { return dir_->File("keys.vks"); }
  static Bytes Read(const std::string& path) {
    auto b = platform::ReadFile(path);
    EXPECT_TRUE(b) << path;
    return b ? *b : Bytes{};
  }

  static TempDir* dir_;
  static worker::testing::KeyFiles* keys_;
};
TempDir* QarnStdioTest::dir_ = nullptr;
worker::testing::KeyFiles* QarnStdioTest::keys_ = nullptr;

TEST_F(QarnStdioTest, DashReadsStandardInput) {
  QarnRun run = RunQarn({"verify", "--pub", Pub(), "-"}, Read(Signed()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "-: OK\nkey id: 5\nextra config: none\ncertificate block: none\n");

  Bytes tampered = Read(Signed());
  tampered[9] ^= 1;
  run = RunQarn({"verify", "--pub", Pub(), "-"}, tampered);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, StartsWith("-: FAIL: rsa verification error\n"));

  run = RunQarn({"keystore", "list", "-"}, Read(Keystore()));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "4 RSAES_OAEP_SHA_256\n");

  // Only one thing can come from standard input.
  run = RunQarn({"verify", "--pub", "-", Signed()}, Read(Pub()));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("only FILE may be read from standard input"));
}

#ifndef _WIN32
// RunQarnToFullDisk runs qarn with its standard output on /dev/full, where
// every write fails with "no space left on device".
QarnRun RunQarnToFullDisk(const std::vector<std::string>& args) {
  platform::RunOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", BinDir() + "/qarn"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  auto r = platform::RunProcess(opts);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return {};
  }
  return {r->exit_code, std::string(AsChars(r->out)), std::string(AsChars(r->err))};
}
#endif

TEST_F(QarnStdioTest, FailedWritesToStandardOutputExitTwo) {
#ifdef _WIN32
  GTEST_SKIP() << "no /dev/full on Windows";
#else
  const std::string freshKey = dir_->File("fresh.pem");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"verify", {"verify", "--pub", Pub(), Signed()}},
      {"keystore list", {"keystore", "list", Keystore()}},
      {"help", {"help"}},
      {"version", {"--version"}},
      {"keygen, public key to standard output", {"keygen", "-o", freshKey, "--pub", "-", "--bits", "2048"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QarnRun run = RunQarnToFullDisk(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr("no space left on device"));
  }
  // A key pair comes whole: without its public half the private key is not kept.
  EXPECT_FALSE(platform::ReadFile(freshKey));
#endif
}

}  // namespace
}  // namespace qarn::testing
