// `qarn sign` and `qarn verify` through the real executables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "platform/file.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "run_qarn.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using worker::testing::IsSignedBy;
using worker::testing::KeyFiles;
using worker::testing::WriteKeyFiles;
using sign::testing::OtherRsaKey;
using sign::testing::RsaKey;

// Here an unreadable file is a test failure, as each caller expects the file to exist. The empty
// result lets the test carry on to its other checks.
Bytes Read(const std::string& path) {
  auto b = platform::ReadFile(path);
  EXPECT_TRUE(b) << path;
  return b ? *b : Bytes{};
}

void Write(const std::string& path, ByteView data) { ASSERT_TRUE(platform::WriteFile(path, data, 0644)); }

// QuickBundle is a bundle: its length, the tag 00 00 00 6D, then `payload`.
Bytes QuickBundle(std::string_view payload) {
  // The first four bytes are a placeholder until the payload is in. The stored length includes
  // those four bytes, so QuickBundle("a") records 9.
  Bytes b = FromHex("00000000 0000006d");
  Append(b, AsBytes(payload));
  StoreU32Le(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

// Pairs the private key files used for signing with public keys in PEM form for verify: pub_
// belongs to the key SignArgs uses, otherPub_ to the one in keys_.other.
class SignVerifyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = WriteKeyFiles(dir_);
    writePub(RsaKey().pkey.get(), pub_);
    writePub(OtherRsaKey().pkey.get(), otherPub_);
  }
  // Must return void for ASSERT_NE to compile, and that assertion leaves only this helper.
  // BIO_free flushes and closes the file, so the PEM is complete on disk before a command opens
  // it.
  static void writePub(EVP_PKEY* key, const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    BIO_free(bio);
  }
  std::vector<std::string> SignArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"sign", "--key", keys_.pkcs1, "--key-id", "7"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Has to stay declared ahead of pub_ and otherPub_: members are initialised in declaration
  // order, and both of their initialisers call dir_.File.
  TempDir dir_;
  KeyFiles keys_;
  std::string pub_ = dir_.File("pub.pem");
  std::string otherPub_ = dir_.File("other_pub.pem");
};

TEST_F(SignVerifyCommandTest, SignThenVerifyGoodTamperedAndWrongKey) {
  const Bytes bundle = QuickBundle("bundle body");
  const std::string in = dir_.File("app.bundle");
  Write(in, bundle);
  Write(dir_.File("cert.bin"), worker::testing::ValidCertificateBlock());

  // The extras are given as env, then app, yet the expected JSON lists app first, so the output
  // does not follow the order of the command line. "app=a=b" splits at the first equals sign,
  // giving app the value "a=b".
  QarnRun run = RunQarn(SignArgs({"--extra", "env=prod", "--extra", "app=a=b", "--cert-block",
                                  dir_.File("cert.bin"), in}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string out = dir_.File("app_signed.bundle");
  // The command prints the path in the system's clean form.
  EXPECT_EQ(run.out, platform::Clean(out) + "\n");
  EXPECT_EQ(Read(in), bundle);  // the input is left alone
  const Bytes signedBundle = Read(out);
  // The comparison skips the four-byte length prefix and starts at the tag, which is where the
  // signed content begins.
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), signedBundle, ByteView(bundle).subspan(4),
                         worker::testing::ValidCertificateBlock(), R"({"app":"a=b","env":"prod"})", 7));

  // The verdict comes first; what the block carries follows only when it
  // verified, and otherwise is marked as unverified, on standard error.
  run = RunQarn({"verify", "--pub", pub_, out});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, out + ": OK\nkey id: 7\nextra config: {\"app\":\"a=b\",\"env\":\"prod\"}\n"
                     "certificate block: present (10 bytes)\n");
  EXPECT_EQ(run.err, "");

  // With the wrong key the block can still be read, so its contents are reported, but each line is
  // marked unverified and standard output stays empty for scripts that read only that.
  run = RunQarn({"verify", "--pub", otherPub_, out});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, out + ": FAIL: rsa verification error\nunverified key id: 7\n"
                     "unverified extra config: {\"app\":\"a=b\",\"env\":\"prod\"}\n"
                     "unverified certificate block: present (10 bytes)\n");

  Bytes tampered = signedBundle;
  // Offsets 0 to 3 are the length, 4 to 7 the tag and 8 the first body byte, so offset 9 is the
  // "u" of "bundle", which becomes "U". Length, tag and signature block stay intact, so the
  // failure has to come from the signature check itself.
  tampered[9] ^= 0x20;
  Write(dir_.File("tampered.bundle"), tampered);
  run = RunQarn({"verify", "--pub", pub_, dir_.File("tampered.bundle")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith(dir_.File("tampered.bundle") + ": FAIL: rsa verification error\n"
                                  "unverified key id: 7\n"));

  // The unsigned input has no block at all.
  run = RunQarn({"verify", "--pub", pub_, in});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // With no block to read there is nothing to report as unverified, so the whole of standard error
  // is this one line.
  EXPECT_EQ(run.err, in + ": FAIL: invalid magic number\n");
}

TEST_F(SignVerifyCommandTest, DirectoryGlobIgnoreAndAlreadySigned) {
  // Creating the nested directory creates tree as well, so the writes below need no further setup.
  ASSERT_TRUE(platform::MkdirAll(dir_.File("tree/skip"), 0755));
  Write(dir_.File("tree/a.bundle"), QuickBundle("a"));
  Write(dir_.File("tree/b.bundle"), QuickBundle("b"));
  Write(dir_.File("tree/skip/c.bundle"), QuickBundle("c"));
  Write(dir_.File("tree/notes.txt"), AsBytes("not a bundle"));

  QarnRun run = RunQarn(SignArgs({"--dir", dir_.File("tree"), "--glob", "**/*.bundle", "--ignore", "**/skip",
                                  "--in-place"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, platform::Clean(dir_.File("tree/a.bundle")) + "\n" + platform::Clean(dir_.File("tree/b.bundle")) + "\n");
  for (const char* name : {"tree/a.bundle", "tree/b.bundle"}) {
    EXPECT_EQ(RunQarn({"verify", "--pub", pub_, dir_.File(name)}).exit_code, 0) << name;
  }
  // Comparing the bytes shows that the ignored bundle was neither signed nor rewritten.
  EXPECT_EQ(Read(dir_.File("tree/skip/c.bundle")), QuickBundle("c"));

  // Everything is signed already: nothing to do is a failure.
  run = RunQarn(SignArgs({"--dir", dir_.File("tree"), "--glob", "**/*.bundle", "--ignore", "**/skip",
                          "--in-place"}));
  // The arguments are the same as before; only the state of the files differs, and skipping all of
  // them counts as a failure.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("no matched files found"));

  // With --overwrite-signature, another key replaces the blocks.
  run = RunQarn({"sign", "--key", keys_.other, "--key-id", "8", "--overwrite-signature", "--in-place",
                 dir_.File("tree/a.bundle")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, dir_.File("tree/a.bundle") + "\n");
  // The explicit length 5 is needed because the text starts with zero bytes, which would otherwise
  // end it at once. The literal is split so that the "a" is not read as another hex digit of \x6d.
  const std::string_view payload("\x00\x00\x00\x6d" "a", 5);  // the bundle after its prefix
  // Checking against the bare payload shows that the first signature was removed and not covered
  // by the second one.
  EXPECT_TRUE(IsSignedBy(OtherRsaKey().pkey.get(), Read(dir_.File("tree/a.bundle")), AsBytes(payload), {}, "", 8));

  // A file that is not a bundle stops the run.
  run = RunQarn(SignArgs({dir_.File("tree/notes.txt")}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("invalid bundle"));
}

TEST_F(SignVerifyCommandTest, VerifyStandaloneBlockFromTheWorker) {
  const std::string data = dir_.File("data.bin");
  Write(data, AsBytes("data signed by the worker"));
  const std::string block = dir_.File("block.bin");
  // The worker receives the data as base64 inside the call, while verify reads data.bin. The two
  // must hold the same bytes or the first check below fails. With output_mode=sign_block, the
  // --out file is a block that verify accepts on its own.
  QarnRun run = RunQarn({"call", "sign_data", "--set", "data=ZGF0YSBzaWduZWQgYnkgdGhlIHdvcmtlcg==", "--set",
                         "signing.enabled:=true", "--set", "signing.key_path=" + keys_.pkcs8, "--set",
                         "signing.key_id=12", "--set", "output_mode=sign_block", "--out", block});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // --block takes the signature from a separate file, so data.bin is checked as raw bytes and
  // needs no bundle framing.
  run = RunQarn({"verify", "--pub", pub_, "--block", block, data});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, data + ": OK\nkey id: 12\nextra config: none\ncertificate block: none\n");

  // One added character takes the data from 25 to 26 bytes while the block stays as it was, so the
  // old signature no longer fits.
  Write(data, AsBytes("data signed by the worker!"));
  run = RunQarn({"verify", "--pub", pub_, "--block", block, data});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, StartsWith(data + ": FAIL: rsa verification error\nunverified key id: 12\n"));
}

TEST_F(SignVerifyCommandTest, UsageErrorsExitTwo) {
  // A valid bundle, so the cases that name it can fail only because of their arguments.
  Write(dir_.File("x.bundle"), QuickBundle("x"));
  // Each command line is wrong in one respect. "+7" is there because many integer parsers would
  // accept the sign, while --key-id must not.
  const std::vector<std::vector<std::string>> cases = {
      {"sign", "--key", keys_.pkcs1, dir_.File("x.bundle")},                       // no key id
      {"sign", "--key", keys_.pkcs1, "--key-id", "+7", dir_.File("x.bundle")},     // bad key id
      {"sign", "--key", keys_.ec, "--key-id", "7", dir_.File("x.bundle")},         // not RSA
      {"sign", "--key", keys_.missing, "--key-id", "7", dir_.File("x.bundle")},    // no key file
      {"sign", "--key", keys_.pkcs1, "--key-id", "7"},                             // nothing to sign
      {"sign", "--key", keys_.pkcs1, "--key-id", "7", "--dir", dir_.path()},       // --dir without --glob
      {"sign", "--key", keys_.pkcs1, "--key-id", "7", "--extra", "novalue", dir_.File("x.bundle")},
      {"verify", dir_.File("x.bundle")},                                           // no --pub
      {"verify", "--pub", keys_.pkcs1, dir_.File("x.bundle")},                     // a private key
      {"verify", "--pub", dir_.File("pub.pem")},                                   // no FILE
      {"verify", "--pub", dir_.File("pub.pem"), dir_.File("missing")},
  };
  for (const auto& args : cases) {
    QarnRun run = RunQarn(args);
    // Code 2 separates a command that could not start its work from a bundle that failed signing
    // or verification, which gives 1. The printed arguments identify the failing case, as the loop
    // has no trace of its own.
    EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(args) << "\n" << run.out << run.err;
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(args);
  }
  // Checked once after all the runs, which is enough because any change made by one of them would
  // still show here.
  EXPECT_EQ(Read(dir_.File("x.bundle")), QuickBundle("x"));
}

}  // namespace
}  // namespace qarn::testing
