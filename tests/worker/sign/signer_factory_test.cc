/*
 * Checks how signers are built from options and where their keys come from: passed in directly,
 * held by a key service behind a client, or read from a JSON config file that may be encrypted.
 * Signing tests run from NewSigner through SignData, then cut the sign block off the end of the
 * output to check its fields or signature. Failure tests mostly pin exact messages. The default
 * key service client and the encryption key variables are process-wide state, so a test's changes
 * to them must not outlast it.
 */
#include "worker/sign/signer_factory.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "worker/crypto/aes_gcm.h"
#include "worker/crypto/rsa_sign.h"
#include "platform/file.h"
#include "worker/sign/encryption_key.h"
#include "worker/sign/keyhub.h"
#include "worker/sign/signblock.h"
#include "worker/sign/signer_config_file.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using qarn::testing::TempDir;
using testing::ScopedEnv;

// The placeholder matches no expected message, so a signer built by mistake fails the comparison,
// and error() is not read on a success.
std::string errorOf(const Result<SignerPtr>& r) { return r ? "<signer>" : r.error().message; }

// The last eight bytes of signed output are the block's size and its magic, and the size counts
// the whole block including those eight. With no certificate and no extra config, a 256-byte
// signature gives 4 + 256 + 4 + 8 + 4 + 4 = 280, so the last 280 bytes are parsed. The output must
// hold at least eight bytes.
SignBlock trailingBlock(ByteView out) {
  SignBlock blk;
  uint32_t total = LoadU32Le(out.data() + out.size() - 8);
  EXPECT_TRUE(blk.FromBytes(out.last(total)));
  return blk;
}

// For an RSA key OpenSSL's "type-specific" structure is PKCS#1, while "PrivateKeyInfo" below is
// PKCS#8, which can also carry keys that are not RSA.
std::string pkcs1Base64(const crypto::RsaPrivateKey& k) {
  return EncodeBase64(testing::EncodePrivateKey(k.pkey.get(), "DER", "type-specific"));
}
std::string pkcs8Base64(EVP_PKEY* k) { return EncodeBase64(testing::EncodePrivateKey(k, "DER", "PrivateKeyInfo")); }

// encryptForConfig produces the DecryptString form of `text` under `key`.
std::string encryptForConfig(ByteView key, std::string_view text) {
  // The 12-byte nonce goes in front of the sealed bytes, whose end is the tag, and Base64 covers
  // both. Keeping it fixed makes the result depend on key and text alone.
  Bytes nonce = FromHex("000102030405060708090a0b");
  auto sealed = crypto::AesGcmSeal(key, nonce, AsBytes(text));
  EXPECT_TRUE(sealed);
  return EncodeBase64(testing::Concat({nonce, *sealed}));
}

const Bytes kEnvKey = FromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

TEST(NewSigner, BuildsALocalSignerFromAnExplicitKey) {
  auto s = NewSigner({WithSignerAlgorithm(SignAlgorithmRSAPKCS1v15SHA256), WithSignerPrivateKey(testing::RsaKey()),
                      WithSigningKeyID(7)});
  ASSERT_TRUE(s) << errorOf(s);
  EXPECT_EQ((*s)->Algorithm(), SignAlgorithmRSAPKCS1v15SHA256);
  auto out = (*s)->SignData(Background(), ToBytes("data"));
  ASSERT_TRUE(out);
  SignBlock blk = trailingBlock(*out);
  EXPECT_EQ(blk.SignID, 7u);
  EXPECT_FALSE(blk.hasCertField);
  EXPECT_EQ(blk.ExtraConfigLength, 0u);
}

// Rows with two faults pin the order of the checks. A key alias with algorithm 1 and no client
// reports the algorithm, and a config service request without a key reports the service. A private
// key given beside an alias is no fallback when the client is absent.
TEST(NewSigner, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::vector<SignerOption> opts;
    const char* error;
  } cases[] = {
      {"no options", {}, "missing private key"},
      {"only absent options", {SignerOption{}, SignerOption{}}, "missing private key"},
      {"algorithm 1", {WithSignerAlgorithm(1), WithSignerPrivateKey(testing::RsaKey())},
       "unsupported signer algorithm"},
      {"empty certificate block", {WithSignerPrivateKey(testing::RsaKey()), WithSignerCertificateBlock({})},
       "certificate block is empty"},
      {"configuration service", {WithSignerConfigService("svc"), WithSignerGroup("g")},
       "config service is disabled when building with -tags localonly"},
      {"key alias without client", {WithKeyhubKeyAlias("alias"), WithSignerPrivateKey(testing::RsaKey())},
       "keyhub support is disabled when building with -tags localonly"},
      {"key alias with algorithm 1", {WithKeyhubKeyAlias("alias"), WithSignerAlgorithm(1)},
       "unsupported signer algorithm"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(NewSigner(c.opts)), c.error) << c.name;
}

// The magic is checked when signing, so NewSigner accepts these five zero bytes; an empty block,
// by contrast, is refused at construction.
TEST(NewSigner, InvalidCertificateBlockFailsEverySigning) {
  auto s = NewSigner({WithSignerPrivateKey(testing::RsaKey()), WithSignerCertificateBlock(FromHex("00 00 00 00 00"))});
  ASSERT_TRUE(s);
  auto out = (*s)->SignData(Background(), ToBytes("x"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid certificate block magic");
}

// fakeKeyhub signs digests with a local key, as the service would.
class fakeKeyhub : public keyhubSignVerifyClient {
 public:
  Result<Bytes> AsymmetricSignWithContext(const Context&, const std::string& alias, ByteView digest,
                                          const std::string& algo) override {
    alias_ = alias;
    algo_ = algo;
    return crypto::SignPkcs1v15Sha256Digest(testing::RsaKey(), digest);
  }
  Result<bool> AsymmetricVerifyDigestWithContext(const Context&, const std::string&, ByteView, ByteView,
                                                 const std::string&) override {
    // Signing with this fake succeeds although the answer here is false, so SignData must not
    // depend on the service confirming a signature.
    return false;
  }
  std::string alias_, algo_;
};

TEST(NewSigner, KeyAliasBuildsTheRemoteSigner) {
  auto client = std::make_shared<fakeKeyhub>();
  // The local key differs from the one the fake signs with, so checking the signature against
  // RsaKey() tells which of the two was used.
  auto s = NewSigner({WithSignerPrivateKey(testing::OtherRsaKey()), WithKeyhubKeyAlias("signing-key"),
                      WithKeyhubClient(client), WithSigningKeyID(3),
                      WithSignerExtraConfig(ExtraConfig{{{"k", "v"}}})});
  ASSERT_TRUE(s) << errorOf(s);
  auto out = (*s)->SignData(Background(), FromHex("ab cd"));
  ASSERT_TRUE(out);
  EXPECT_EQ(client->alias_, "signing-key");
  EXPECT_EQ(client->algo_, "RSASSA_PKCS1_V1_5_SHA_256");
  SignBlock blk = trailingBlock(*out);
  EXPECT_EQ(blk.SignID, 3u);
  // The alias wins over the local key: the service's key made the signature.
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), testing::Concat({FromHex("ab cd"), AsBytes(R"({"k":"v"})")}),
                                    blk.Signature));
}

// The signer is constructed directly because NewSigner already refuses an alias without a client.
// Each row leaves out one argument and keeps the others valid, so the message can come from one
// check alone.
TEST(KeyhubSigner, MissingPiecesFailWithFixedMessages) {
  auto client = std::make_shared<fakeKeyhub>();
  struct Case {
    KeyhubSignVerifyClientPtr client;
    std::string alias, algo;
    const char* error;
  } cases[] = {
      {nullptr, "a", kKeyhubRSASignAlgo, "missing keyhub client"},
      {client, "", kKeyhubRSASignAlgo, "missing keyhub key alias"},
      {client, "a", "", "missing keyhub sign algo"},
  };
  for (const Case& c : cases) {
    keyhubRSAPKCS1v15SHA256Signer s({}, {}, c.client, c.alias, c.algo, 1);
    auto sig = s.Sign(Background(), ToBytes("x"));
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().message, c.error);
  }
  keyhubRSAPKCS1v15SHA256Signer no_client({}, {}, nullptr, "a", kKeyhubRSASignAlgo, 1);
  auto out = no_client.SignData(Background(), ToBytes("x"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "missing keyhub client");
}

TEST(KeyhubDefaults, InstalledSignClientIsPreferred) {
  auto none = getDefaultKEYHUBSignVerifyClient();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kKeyhubDisabledMessage);
  auto client = std::make_shared<fakeKeyhub>();
  SetDefaultKEYHUBSignVerifyClient(client);
  auto got = getDefaultKEYHUBSignVerifyClient();
  // Reset before the assertions: a failing ASSERT returns from the test at once and would leave
  // the fake installed for later tests.
  SetDefaultKEYHUBSignVerifyClient(nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), client.get());
}

class SignerConfigFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& json) {
    std::string path = dir_.File("signer" + std::to_string(n_++) + ".json");
    EXPECT_TRUE(platform::WriteFile(path, AsBytes(json), 0600));
    return path;
  }
  std::string keyError(const std::string& json) {
    auto k = loadRSAPrivateKeyFromConfigFile(write(json));
    return k ? "<key>" : k.error().message;
  }
  TempDir dir_;
  int n_ = 0;
  // Both variables start out cleared in each test, so a key set on the machine running the tests
  // cannot change the outcome. A test that needs one sets it with its own ScopedEnv.
  ScopedEnv env_{kEncryptionKeyEnv, nullptr};
  ScopedEnv file_env_{kEncryptionKeyFileEnv, nullptr};
};

TEST_F(SignerConfigFileTest, NestedAndFlatFormsGiveAWorkingSigner) {
  const std::string pk = pkcs1Base64(testing::RsaKey());
  for (const std::string& json : {R"({"signer":{"private_key":")" + pk + R"(","public_key":"p"}})",
                                  R"({"private_key":")" + pk + R"(","encrypted":false,"other":1})",
                                  R"({"Signer":{"Private_Key":")" + pk + R"("}})",  // keys match without case
                                  R"({"private_key":")" + pkcs8Base64(testing::RsaKey().pkey.get()) + R"("})"}) {
    auto s = NewSigner({WithSignerConfigFile(write(json)), WithSigningKeyID(5)});
    ASSERT_TRUE(s) << json << ": " << errorOf(s);
    auto out = (*s)->SignData(Background(), ToBytes("abc"));
    ASSERT_TRUE(out);
    EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), ToBytes("abc"), trailingBlock(*out).Signature));
  }
}

TEST_F(SignerConfigFileTest, KeyErrors) {
  struct Case {
    const char* why;
    std::string json;
    const char* error;
  } cases[] = {
      {"empty nested values fall back to the flat form, which has no key",
       R"({"signer":{"private_key":"","public_key":"","encrypted":false}})", "invalid PKCS#1 or PKCS#8 format"},
      {"PKCS#8 EC key", R"({"private_key":")" + pkcs8Base64(testing::EcKey()) + R"("})", "key is not RSA private key"},
      {"DER that is no key", R"({"private_key":"AAECAw=="})", "invalid PKCS#1 or PKCS#8 format"},
      {"not Base64", R"({"private_key":"%%%%"})", "illegal base64 data at input byte 0"},
      {"wrong JSON type", R"({"private_key":1})", nullptr},
      {"encrypted but only 9 bytes", R"({"private_key":"AAAAAAAAAAAA","encrypted":true})", "invalid encrypted data"},
  };
  for (const Case& c : cases) {
    std::string err = keyError(c.json);
    // The row without an expected message fails on a wrong JSON type; its text is left open, and
    // the test requires just that no key comes back.
    if (c.error) EXPECT_EQ(err, c.error) << c.why;
    else EXPECT_NE(err, "<key>") << c.why;
  }
  auto missing = loadRSAPrivateKeyFromConfigFile(dir_.File("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST_F(SignerConfigFileTest, EncryptedKeyWithEnvironmentKey) {
  ScopedEnv env(kEncryptionKeyEnv, EncodeBase64(kEnvKey).c_str());
  // There are two layers of Base64: the sealed text is itself the Base64 of the PKCS#1 DER, and
  // the outer layer covers nonce, ciphertext and tag. The loader must decode, decrypt and then
  // decode again.
  const std::string enc = encryptForConfig(kEnvKey, pkcs1Base64(testing::RsaKey()));
  auto s = NewSigner({WithSignerConfigFile(write(R"({"signer":{"private_key":")" + enc + R"(","encrypted":true}})"))});
  ASSERT_TRUE(s) << errorOf(s);
  auto out = (*s)->SignData(Background(), ToBytes("abc"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(testing::VerifiesOver(testing::RsaKey().pkey.get(), ToBytes("abc"), trailingBlock(*out).Signature));

  // One flipped bit in the tag.
  Bytes raw = *DecodeBase64(enc);
  raw.back() ^= 1;
  EXPECT_EQ(keyError(R"({"private_key":")" + EncodeBase64(raw) + R"(","encrypted":true})"),
            "message authentication failed");
}

// The blocks switch settings within one process, so the key has to be looked up afresh for each
// call; a cached key would break a later block. Each ScopedEnv ends with its block, leaving both
// variables cleared for the next.
TEST_F(SignerConfigFileTest, EncryptionKeyComesFromTheDeployment) {
  const std::string plain = "secret text";
  Bytes file_key(32, 0x5A);
  std::string key_file = dir_.File("signer.key");
  ASSERT_TRUE(platform::WriteFile(key_file, AsBytes("  " + EncodeBase64(file_key) + "\n"), 0600));

  {  // neither setting
    auto r = DecryptString(encryptForConfig(file_key, plain));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "signer encryption key is not configured");
  }
  {  // the key file
    ScopedEnv f(kEncryptionKeyFileEnv, key_file.c_str());
    auto r = DecryptString(encryptForConfig(file_key, plain));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(AsChars(r->view()), plain);
  }
  {  // the variable wins over the file
    ScopedEnv f(kEncryptionKeyFileEnv, key_file.c_str());
    ScopedEnv e(kEncryptionKeyEnv, EncodeBase64(kEnvKey).c_str());
    auto r = DecryptString(encryptForConfig(kEnvKey, plain));
    ASSERT_TRUE(r);
    EXPECT_EQ(AsChars(r->view()), plain);
  }
  {  // a variable that is not Base64 fails; the file is not tried
    ScopedEnv f(kEncryptionKeyFileEnv, key_file.c_str());
    ScopedEnv e(kEncryptionKeyEnv, "not base64!");
    // The text is sealed under the file's key, so a silent fallback to the file would succeed here
    // and be noticed. The reported offset is that of the space: "not" takes bytes 0 to 2.
    auto r = DecryptString(encryptForConfig(file_key, plain));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "illegal base64 data at input byte 3");
  }
  {  // a key file that does not hold 32 bytes
    std::string short_file = dir_.File("short.key");
    // Sixteen bytes would do for AES-128, but a key file must hold 32. The variable has no such
    // check when it is read, which is why the ten bytes below get as far as the cipher.
    ASSERT_TRUE(platform::WriteFile(short_file, AsBytes(EncodeBase64(Bytes(16, 1))), 0600));
    ScopedEnv f(kEncryptionKeyFileEnv, short_file.c_str());
    auto r = GetEncryptionKey();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid signer encryption key file");
  }
  {  // a variable key of an invalid AES length fails in the cipher
    ScopedEnv e(kEncryptionKeyEnv, EncodeBase64(Bytes(10, 1)).c_str());
    auto r = DecryptString(encryptForConfig(kEnvKey, plain));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid aes key size 10");
  }
}

}  // namespace
}  // namespace qarn::sign
