// `qarn sign` reporting what it did, refusing what would clash, and reading
// its key from a signer configuration file written by `qarn signer-config`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/base64.h"
#include "platform/file.h"
#include "platform/path.h"
#include "run_qarn.h"
#include "worker/sign/encryption_key.h"
#include "worker/sign/signer_config_file.h"
#include "sign_test_support.h"
#include "signing_fixtures.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using sign::testing::EncodePrivateKey;
using sign::testing::RsaKey;
using sign::testing::ScopedEnv;
using worker::testing::IsSignedBy;

// An unreadable path gives nullopt instead of a test failure, so EXPECT_FALSE(Read(path)) is how
// these tests assert that an output was never created.
std::optional<Bytes> Read(const std::string& path) {
  auto b = platform::ReadFile(path);
  if (!b) return std::nullopt;
  return *b;
}

// ASSERT_TRUE leaves only this helper, so a failed write marks the test as failed but the caller
// still runs on. The 0644 mode matters to the --force test, which later expects the replaced file
// to be 0600.
void Write(const std::string& path, ByteView data) { ASSERT_TRUE(platform::WriteFile(path, data, 0644)); }
void Write(const std::string& path, std::string_view text) { Write(path, AsBytes(text)); }

// Builds the smallest bundle the command accepts here: a four-byte little-endian length, the tag
// 00 00 00 6d, then the payload. The length counts the whole buffer including itself, so it can be
// stored only after the append: Bundle("a") is 9 bytes and starts 09 00 00 00.
Bytes Bundle(std::string_view payload) {
  Bytes b = FromHex("00000000 0000006d");
  Append(b, AsBytes(payload));
  StoreU32Le(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

std::string B64(ByteView b) { return EncodeBase64(b); }

// A fixed 32-byte signer encryption key, and another one.
const std::string kSealKey = B64(FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
// Differs from kSealKey in the first byte only. It is still valid base64 of 32 bytes, so a run
// using it gets past the key checks and can fail only when the sealed text is opened.
const std::string kOtherSealKey = B64(FromHex("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));

// Gives each test its own directory with freshly written key files, and an environment in which
// neither encryption key variable is set. Tests that need a key set the variable again with a
// local ScopedEnv.
class SignCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { keys_ = worker::testing::WriteKeyFiles(dir_); }
  // Puts the PKCS#1 key and key id 7 first and the caller's flags and inputs after them, so a test
  // states only what is special about its run.
  std::vector<std::string> SignArgs(std::vector<std::string> more) const {
    std::vector<std::string> args{"sign", "--key", keys_.pkcs1, "--key-id", "7"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Creates parent directories first, so names such as "tree/y.bundle" work. The returned path is
  // as dir_ builds it, not cleaned, which is why comparisons with printed paths go through
  // platform::Clean.
  std::string Put(const std::string& name, ByteView data) {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(platform::MkdirAll(platform::Dir(path), 0755));
    Write(path, data);
    return path;
  }

  TempDir dir_;
  worker::testing::KeyFiles keys_;
  // No deployment key leaks in from the machine running the tests.
  ScopedEnv sealKey_{sign::kEncryptionKeyEnv, nullptr};
  // Both variables have to be cleared: a key file named by the environment would also supply a key
  // and defeat the cases that expect none to be configured.
  ScopedEnv sealKeyFile_{sign::kEncryptionKeyFileEnv, nullptr};
};

TEST_F(SignCommandTest, ListsExactlyTheFilesWrittenWhenARunFailsMidway) {
  const std::string a = Put("a.bundle", Bundle("a"));
  const std::string b = Put("b.bundle", Bundle("b"));
  // Signing b in place beforehand makes it the already signed input of the main run below.
  ASSERT_EQ(RunQarn(SignArgs({"--in-place", b})).exit_code, 0);
  const std::string junk = Put("c.txt", AsBytes("not a bundle"));
  const std::string d = Put("d.bundle", Bundle("d"));

  // The order of inputs is the point. a is signed, b is skipped without ending the run, junk ends
  // it, and d is a good bundle that is never reached.
  QarnRun run = RunQarn(SignArgs({a, b, junk, d}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // Standard output names just the one file written before the failure, so a script reading it can
  // rely on the list even when the exit code is 1.
  EXPECT_EQ(run.out, platform::Clean(dir_.File("a_signed.bundle")) + "\n");
  EXPECT_THAT(run.err, HasSubstr("skipped " + b + ": already signed (use --overwrite-signature"));
  EXPECT_THAT(run.err, HasSubstr(junk + ": invalid bundle"));
  EXPECT_TRUE(Read(dir_.File("a_signed.bundle")));
  EXPECT_FALSE(Read(dir_.File("b_signed.bundle")));
  EXPECT_FALSE(Read(dir_.File("d_signed.bundle")));

  // Only skipped inputs: the library's verdict, and what it means here.
  run = RunQarn(SignArgs({"--in-place", b}));
  // A run that signs nothing exits with 1, not 0, even though no input was malformed.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("no matched files found"));
  EXPECT_THAT(run.err, HasSubstr("every input was skipped"));
}

TEST_F(SignCommandTest, DashSignsStandardInputToStandardOutput) {
  const Bytes bundle = Bundle("piped");
  QarnRun run = RunQarn(SignArgs({"-"}), bundle);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Bytes signedBundle = ToBytes(run.out);
  // subspan(4) drops the length prefix, because the signed content starts at the tag: of the 13
  // bytes of Bundle("piped"), 9 are compared. The remaining arguments expect no certificate block,
  // no extra config and key id 7.
  EXPECT_TRUE(IsSignedBy(RsaKey().pkey.get(), signedBundle, ByteView(bundle).subspan(4), {}, "", 7));

  run = RunQarn(SignArgs({"-"}), signedBundle);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("skipped -: already signed (use --overwrite-signature"));
  run = RunQarn(SignArgs({"--overwrite-signature", "-"}), signedBundle);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Equality shows two things at once: the old block is replaced and not signed over, and signing
  // the same content with the same key and id gives the same bytes.
  EXPECT_EQ(ToBytes(run.out), signedBundle);

  run = RunQarn(SignArgs({"-"}), ToBytes("not a bundle"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("-: invalid bundle"));
  // Standard input can be neither mixed with a file argument nor signed in place. Both are usage
  // errors, hence 2 where a bad bundle on standard input gives 1.
  for (const auto& args : {std::vector<std::string>{"-", Put("a.bundle", bundle)}, {"--in-place", "-"}}) {
    EXPECT_EQ(RunQarn(SignArgs(args), bundle).exit_code, 2);
  }
  EXPECT_FALSE(Read(dir_.File("a_signed.bundle")));
}

TEST_F(SignCommandTest, CollidingPathsAreRefusedBeforeAnythingIsWritten) {
  const std::string x = Put("x.bundle", Bundle("x"));
  // An unsigned bundle under the name x's output would take: signing x
  // first would destroy it before it is read.
  const std::string xSigned = Put("x_signed.bundle", Bundle("not yet signed"));
  // This pair sits in its own directory so the --dir case finds a collision without x and x_signed
  // taking part.
  const std::string y = Put("tree/y.bundle", Bundle("y"));
  const std::string ySigned = Put("tree/y_signed.bundle", Bundle("y2"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> named;  // paths the message must name
  };
  const Case cases[] = {
      {"output is another input", {x, xSigned}, {x, xSigned}},
      {"output is another input, given later", {xSigned, x}, {x, xSigned}},
      {"the same input twice", {x, x}, {x}},
      {"the same input under two spellings", {x, dir_.File("tree/../x.bundle")}, {x, dir_.File("tree/../x.bundle")}},
      {"the same input twice in place", {"--in-place", x, dir_.File("./x.bundle")}, {x}},
      {"a directory holding a file and its signed name",
       {"--dir", dir_.File("tree"), "--glob", "**/*.bundle"},
       {platform::Clean(y), platform::Clean(ySigned), "--ignore"}},
  };
  // The cases share the same four files and none is restored in between. That works because a
  // refused run must leave them untouched, which the checks at the end of each pass confirm.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QarnRun run = RunQarn(SignArgs(c.args));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& p : c.named) EXPECT_THAT(run.err, HasSubstr(p));
    EXPECT_EQ(Read(x), Bundle("x"));
    EXPECT_EQ(Read(xSigned), Bundle("not yet signed"));
    EXPECT_EQ(Read(y), Bundle("y"));
    EXPECT_EQ(Read(ySigned), Bundle("y2"));
    // This is the name the output of xSigned would take. Its absence shows that the harmless half
    // of a colliding pair was not signed either.
    EXPECT_FALSE(Read(dir_.File("x_signed_signed.bundle")));
  }
}

TEST_F(SignCommandTest, UnusableKeysNameTheFileAndWhatToDo) {
  // Writes the RSA key as password-protected PKCS#8 into memory; the 2 is the length of the
  // password "pw".
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, RsaKey().pkey.get(), EVP_aes_256_cbc(), "pw", 2, nullptr, nullptr), 1);
  char* pem = nullptr;
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, not a copy, so Put must write
  // the bytes out before BIO_free.
  const long n = BIO_get_mem_data(bio, &pem);
  const std::string encrypted = Put("encrypted.pem", AsBytes(std::string_view(pem, static_cast<size_t>(n))));
  BIO_free(bio);
  const std::string sec1 = Put("sec1.pem", EncodePrivateKey(sign::testing::EcKey(), "PEM", "type-specific"));
  // Guards the setup: if the encoder chose another PEM form, the sec1 case below would be testing
  // a different error path.
  ASSERT_THAT(std::string(AsChars(*Read(sec1))), HasSubstr("BEGIN EC PRIVATE KEY"));
  const std::string in = Put("app.bundle", Bundle("app"));

  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {encrypted, encrypted + ": invalid private key (encrypted PEM keys are not supported: decrypt it with openssl pkey)"},
      {sec1, sec1 + ": invalid private key (this is an EC key: signing needs an RSA key"},
      {keys_.ec, keys_.ec + ": private key is not rsa"},
  };
  // Both commands must reject the key with the same text, path included, and before their output
  // file is created. The input is a good bundle, so the key is the only reason to fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    QarnRun run = RunQarn({"sign", "--key", c.key, "--key-id", "1", in});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.want));
    EXPECT_FALSE(Read(dir_.File("app_signed.bundle")));
    run = RunQarn({"signer-config", "--key", c.key, "--out", dir_.File("cfg.json")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.want));
    EXPECT_FALSE(Read(dir_.File("cfg.json")));
  }
}

#ifndef _WIN32
// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type: a regular file's 0100600 becomes 0600. If stat fails, the zeroed struct yields 0 along
// with the test failure.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}
#endif

TEST_F(SignCommandTest, EveryConfigFileFormSignsLikeTheKey) {
  // Set for the whole test, since the key is needed three times: when signer-config seals, when
  // sign opens the file, and when DecryptString runs in this process.
  ScopedEnv key(sign::kEncryptionKeyEnv, kSealKey.c_str());
  const std::string in = Put("app.bundle", Bundle("app body"));
  Write(dir_.File("cert.bin"), worker::testing::ValidCertificateBlock());
  const std::vector<std::string> common{"--key-id", "7", "--extra", "env=prod", "--cert-block", dir_.File("cert.bin")};
  // Signs the same input with the same options and only the key source changed, then returns the
  // output bytes. An unreadable output becomes an empty buffer, which cannot match the verified
  // reference.
  auto signWith = [&](std::vector<std::string> keyArgs) {
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), keyArgs.begin(), keyArgs.end());
    args.insert(args.end(), common.begin(), common.end());
    args.push_back(in);
    QarnRun run = RunQarn(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto out = Read(dir_.File("app_signed.bundle"));
    // Removing the output each time keeps a later run that wrote nothing from passing on the
    // previous run's file.
    EXPECT_TRUE(platform::Remove(dir_.File("app_signed.bundle")));
    return out.value_or(Bytes{});
  };
  // The direct --key result is verified cryptographically once; after that, each configuration
  // form needs only a byte comparison with it.
  const Bytes reference = signWith({"--key", keys_.pkcs1});
  ASSERT_TRUE(IsSignedBy(RsaKey().pkey.get(), reference, ByteView(Bundle("app body")).subspan(4),
                         worker::testing::ValidCertificateBlock(), R"({"env":"prod"})", 7));

  // Covers four combinations. The flat ones also start from the PKCS#8 key file and the nested
  // ones from PKCS#1, so both key encodings go through the configuration file.
  for (bool flat : {false, true}) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(flat ? "flat" : "nested") + (encrypted ? ", encrypted" : ", plain"));
      // Each combination gets its own name, from cfg to cfg-flat-enc, because signer-config
      // refuses to replace an existing file without --force.
      const std::string cfg = dir_.File(std::string("cfg") + (flat ? "-flat" : "") + (encrypted ? "-enc" : ""));
      std::vector<std::string> args{"signer-config", "--key", flat ? keys_.pkcs8 : keys_.pkcs1, "--out", cfg};
      if (flat) args.push_back("--flat");
      if (encrypted) args.push_back("--encrypted");
      QarnRun run = RunQarn(args);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, cfg + "\n");
#ifndef _WIN32
      EXPECT_EQ(ModeOf(cfg), 0600u);
#endif
      const std::string text(AsChars(*Read(cfg)));
      EXPECT_EQ(text.find("\"signer\"") != std::string::npos, !flat);
      auto values = sign::loadSignerConfigFromFile(cfg);
      ASSERT_TRUE(values) << values.error().message;
      EXPECT_EQ(values->encrypted, encrypted);
      // The stored key keeps the encoding of the key file it came from: PrivateKeyInfo for the
      // flat runs, the RSA-specific form for the nested ones. Plain files hold exactly its base64
      // text; encrypted ones must not.
      const Bytes der = EncodePrivateKey(RsaKey().pkey.get(), "DER", flat ? "PrivateKeyInfo" : "type-specific");
      EXPECT_EQ(values->privateKey == B64(der), !encrypted);
      if (encrypted) {
        // Searches the raw file and not just the parsed field, so clear key text anywhere in it is
        // caught. 64 base64 characters stand for the first 48 bytes of the key.
        EXPECT_THAT(text, Not(HasSubstr(B64(der).substr(0, 64)))) << "the key text is in clear";
        auto plain = sign::DecryptString(values->privateKey);
        ASSERT_TRUE(plain) << plain.error().message;
        EXPECT_EQ(AsChars(plain->view()), B64(der));
      }
      EXPECT_EQ(signWith({"--config", cfg}), reference);
    }
  }
}

TEST_F(SignCommandTest, SignerConfigRefusesWithoutTouchingTheFile) {
  const std::string cfg = dir_.File("signer.json");
  auto configFor = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"signer-config", "--key", keys_.pkcs1, "--out", cfg};
    args.insert(args.end(), more.begin(), more.end());
    return RunQarn(args);
  };
  // --encrypted without a usable 32-byte key: nothing is written.
  struct Case {
    const char* env;  // the key variable's value; nullptr: unset
    const char* want;
  };
  // Sixteen bytes of value 7: proper base64, so decoding succeeds and only the length check can
  // reject it.
  const std::string shortKey = B64(Bytes(16, 7));
  const Case cases[] = {
      {nullptr, "signer encryption key is not configured"},
      {"not base64!", "illegal base64 data"},
      {shortKey.c_str(), "must be a 32-byte key"},
  };
  // These cases run before cfg exists, so an unreadable cfg means the refused run created nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedEnv key(sign::kEncryptionKeyEnv, c.env);
    QarnRun run = configFor({"--encrypted"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr(c.want));
    EXPECT_FALSE(Read(cfg));
  }

  // An existing file is replaced only with --force, and then owner-only
  // whatever it was before.
  Write(cfg, "precious");
  // No --force and no --encrypted, so the existing file is the only thing that can stop this run.
  QarnRun run = configFor({});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr(cfg + " exists (use --force"));
  EXPECT_EQ(Read(cfg), ToBytes("precious"));
  // Needed from here on because the remaining runs seal the key; the refusals above did not depend
  // on it.
  ScopedEnv key(sign::kEncryptionKeyEnv, kSealKey.c_str());
  ASSERT_EQ(configFor({"--force", "--encrypted"}).exit_code, 0);
  const auto first = Read(cfg);
  EXPECT_NE(first, ToBytes("precious"));
#ifndef _WIN32
  // Write created the file as 0644, so 0600 here shows that the old mode was not carried over.
  EXPECT_EQ(ModeOf(cfg), 0600u);
#endif
  // A fresh nonce every time: the same key never seals to the same text.
  ASSERT_EQ(configFor({"--force", "--encrypted"}).exit_code, 0);
  EXPECT_NE(Read(cfg), first);
  // Neither the refused runs nor the successful ones may leave a temporary file, recognised by
  // ".tmp-" in its name, next to the target.
  auto entries = platform::ListDir(dir_.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
}

TEST_F(SignCommandTest, UnusableConfigFilesAreUsageErrorsAndWriteNothing) {
  const std::string in = Put("app.bundle", Bundle("app"));
  const std::string sealed = dir_.File("sealed.json");
  {
    // The inner scope limits the key to the sealing run. Afterwards each case decides for itself
    // which key, if any, the sign run sees.
    ScopedEnv key(sign::kEncryptionKeyEnv, kSealKey.c_str());
    ASSERT_EQ(RunQarn({"signer-config", "--key", keys_.pkcs1, "--out", sealed, "--encrypted"}).exit_code, 0);
  }
  // A well-formed PKCS#8 key of the wrong type, so it parses and is turned down for not being RSA.
  const std::string ecDer = B64(EncodePrivateKey(sign::testing::EcKey(), "DER", "PrivateKeyInfo"));
  struct Case {
    const char* name;
    std::string file;     // the configuration text, or empty to use `sealed`
    const char* sealKey;  // VEXA_SIGNER_ENCRYPTION_KEY for the run
    std::string want;
  };
  const Case cases[] = {
      {"wrong encryption key", "", kOtherSealKey.c_str(), "message authentication failed"},
      {"encryption key not base64", "", "%%%", "illegal base64 data"},
      {"no encryption key", "", nullptr, "signer encryption key is not configured"},
      {"empty nested values fall back to the flat form",
       R"({"signer":{"private_key":"","public_key":"","encrypted":false}})", nullptr, "invalid PKCS#1 or PKCS#8 format"},
      {"an EC key", R"({"private_key":")" + ecDer + R"("})", nullptr, "key is not RSA private key"},
      {"sealed text too short", R"({"private_key":"AAAAAAAAAAAA","encrypted":true})", kSealKey.c_str(),
       "invalid encrypted data"},
      {"not JSON", "private_key = x", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cfg = sealed;
    if (!c.file.empty()) {
      cfg = dir_.File("case.json");
      Write(cfg, c.file);
    }
    // Lives for one pass of the loop, so a key set by one case does not reach the next.
    ScopedEnv key(sign::kEncryptionKeyEnv, c.sealKey);
    QarnRun run = RunQarn({"sign", "--config", cfg, "--key-id", "7", in});
    EXPECT_EQ(run.exit_code, 2);
    // The message must name the configuration file before the reason, so the user can tell a bad
    // configuration from a bad bundle; the exit code 2 marks it as a usage error too.
    EXPECT_THAT(run.err, HasSubstr("sign: " + cfg + ": " + c.want));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Read(dir_.File("app_signed.bundle")));
  }
}

}  // namespace
}  // namespace qarn::testing
