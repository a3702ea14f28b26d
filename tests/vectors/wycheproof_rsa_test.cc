// Wycheproof RSA vectors through our RSA wrappers: OAEP decryption (the
// unwrap of the artifact reader), PKCS#1 v1.5 signing (the signer) and
// verification. Keys are loaded with our own parsers.
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/rsa_private_key.h"
#include "worker/crypto/rsa_public_key.h"
#include "worker/crypto/rsa_sign.h"
#include "worker/crypto/sha256.h"
#include "worker/sign/encryption_key.h"
#include "worker/sign/rsa_signer.h"
#include "support/testutil.h"
#include "vectors/wycheproof.h"

namespace qarn::vectors {
namespace {

using testing::Hex;

// ---- RSA-OAEP ------------------------------------------------------------

// oaepHash is the hash our wrapper is called with for a group, or null when
// the group's OAEP/MGF1 pair is not one our wrapper offers.
const EVP_MD* oaepHash(const json::Value& group) {
  const std::string& sha = Str(group, "sha");
  if (Str(group, "mgf") != "MGF1" || Str(group, "mgfSha") != sha) return nullptr;
  if (sha == "SHA-256") return crypto::Sha256Md();
  if (sha == "SHA-1") return crypto::Sha1Md();
  return nullptr;
}

Result<crypto::RsaPrivateKey> pkcs8RsaKey(const json::Value& group) {
  auto key = crypto::ParsePkcs8PrivateKeyDer(HexField(group, "privateKeyPkcs8"));
  if (!key) return Fail(key.error());
  if (!crypto::IsRsaKey(key->get())) return Fail("not an rsa key");
  return crypto::RsaPrivateKey{std::move(*key)};
}

std::string oaepCheck(const crypto::RsaPrivateKey& key, const EVP_MD* md, const json::Value& t) {
  auto msg = crypto::RsaOaepDecrypt(key, md, HexField(t, "ct"));
  if (Str(t, "result") == "invalid") {
    if (msg) return "invalid ciphertext decrypted";
    if (msg.error().message != "rsa-oaep: decryption error") return "refused with " + msg.error().message;
    return "";
  }
  if (!msg) return "RsaOaepDecrypt: " + msg.error().message;
  if (Hex(msg->view()) != Str(t, "msg")) return "decrypted " + Hex(msg->view());
  return "";
}

void runOaepFile(const char* name) {
  VectorFile f = LoadVectorFile(name);
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name);
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    const EVP_MD* md = oaepHash(group);
    if (md == nullptr) {
      tally.NotApplicable("our OAEP uses one hash for OAEP and MGF1, SHA-256 or SHA-1",
                          Get(group, "tests").items().size());
      continue;
    }
    auto key = pkcs8RsaKey(group);
    ASSERT_TRUE(key) << name << ": " << key.error().message;
    for (const auto& t : Get(group, "tests").items()) {
      if (!Str(t, "label").empty()) {
        tally.NotApplicable("our OAEP uses an empty label");
        // Decrypting under our empty label must fail: the label hash is
        // checked, so a ciphertext made for another label never unwraps.
        auto msg = crypto::RsaOaepDecrypt(*key, md, HexField(t, "ct"));
        EXPECT_FALSE(msg) << name << " tcId " << Int(t, "tcId") << " decrypted despite its label";
        continue;
      }
      tally.Record(t, oaepCheck(*key, md, t));
    }
  }
  tally.Finish(f.doc);
}

TEST(WycheproofRsaOaep, Sha256Mgf1Sha256_2048) { runOaepFile("rsa_oaep_2048_sha256_mgf1sha256_test.json"); }
TEST(WycheproofRsaOaep, Sha256Mgf1Sha256_3072) { runOaepFile("rsa_oaep_3072_sha256_mgf1sha256_test.json"); }
TEST(WycheproofRsaOaep, Sha256Mgf1Sha256_4096) { runOaepFile("rsa_oaep_4096_sha256_mgf1sha256_test.json"); }
TEST(WycheproofRsaOaep, Misc) { runOaepFile("rsa_oaep_misc_test.json"); }

// ---- PKCS#1 v1.5 signature generation ----------------------------------

// SigGenKeys is one group's key loaded twice, through different parsers: the
// PEM (PKCS#1) block and the Base64 PKCS#8 text the signer configuration uses.
struct SigGenKeys {
  crypto::RsaPrivateKey fromPem;
  crypto::RsaPrivateKey fromPkcs8;
};

Result<SigGenKeys> loadSigGenKeys(const json::Value& group) {
  auto der = crypto::DecodeFirstPemBlock(AsBytes(Str(group, "privateKeyPem")));
  if (!der) return Fail("pem: " + der.error().message);
  auto fromPem = crypto::ParsePkcs1RsaPrivateKeyDer(der->view());
  if (!fromPem) return Fail("pkcs1: " + fromPem.error().message);
  auto fromPkcs8 = sign::ParseRSAPrivateKey(EncodeBase64(HexField(group, "privateKeyPkcs8")));
  if (!fromPkcs8) return Fail("pkcs8: " + fromPkcs8.error().message);
  return SigGenKeys{std::move(*fromPem), std::move(*fromPkcs8)};
}

// sigGenCheck signs through both of our paths: the digest signer over
// SHA-256(msg), and the RSA signer's Sign, which hashes the data itself (no
// extra config, so nothing is appended). Both must give the vector's bytes.
std::string sigGenCheck(const SigGenKeys& keys, const json::Value& t) {
  const Bytes msg = HexField(t, "msg");
  const std::string want = Str(t, "sig");
  const crypto::Digest digest = crypto::Sha256(msg);
  auto sig = crypto::SignPkcs1v15Sha256Digest(keys.fromPem, digest);
  if (!sig) return "SignPkcs1v15Sha256Digest: " + sig.error().message;
  if (Hex(*sig) != want) return "digest signer gave " + Hex(*sig);
  sign::rsaPKCS1v15SHA256Signer signer(ExtraConfig{}, Bytes{}, keys.fromPkcs8, 1);
  auto viaSigner = signer.Sign(Background(), msg);
  if (!viaSigner) return "Signer::Sign: " + viaSigner.error().message;
  if (Hex(*viaSigner) != want) return "signer gave " + Hex(*viaSigner);
  return "";
}

void runSigGenFile(const char* name) {
  VectorFile f = LoadVectorFile(name);
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name);
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    if (!tally.TakeSha256Group(group, "our signer signs SHA-256 only")) continue;
    auto keys = loadSigGenKeys(group);
    ASSERT_TRUE(keys) << name << ": " << keys.error().message;
    for (const auto& t : Get(group, "tests").items()) tally.Record(t, sigGenCheck(*keys, t));
  }
  tally.Finish(f.doc);
}

TEST(WycheproofRsaSigGen, Pkcs1_2048) { runSigGenFile("rsa_pkcs1_2048_sig_gen_test.json"); }
TEST(WycheproofRsaSigGen, Pkcs1_3072) { runSigGenFile("rsa_pkcs1_3072_sig_gen_test.json"); }
TEST(WycheproofRsaSigGen, Pkcs1_4096) { runSigGenFile("rsa_pkcs1_4096_sig_gen_test.json"); }

// ---- PKCS#1 v1.5 SHA-256 verification ----------------------------------

std::string verifyCheck(const crypto::RsaPublicKey& pub, const json::Value& t) {
  const crypto::Digest digest = crypto::Sha256(HexField(t, "msg"));
  auto s = crypto::VerifyPkcs1v15Sha256Digest(pub.pkey.get(), digest, HexField(t, "sig"));
  return RsaVerifyVerdict(t, s);
}

void runVerifyFile(const char* name) {
  VectorFile f = LoadVectorFile(name);
  if (!f.skipReason.empty()) GTEST_SKIP() << f.skipReason;
  ASSERT_TRUE(f.error.empty()) << f.error;
  Tally tally(f.name);
  for (const auto& group : Get(f.doc, "testGroups").items()) {
    if (!tally.TakeSha256Group(group, "our verifier checks SHA-256 only")) continue;
    auto pub = crypto::ParsePkixRsaPublicKeyDer(HexField(group, "publicKeyDer"));
    ASSERT_TRUE(pub) << name << ": " << pub.error().message;
    // The PKCS#1 form of the same key must parse to the same key.
    auto pkcs1 = crypto::ParseRsaPublicKeyPkcs1Der(HexField(group, "publicKeyAsn"));
    ASSERT_TRUE(pkcs1) << name << ": " << pkcs1.error().message;
    EXPECT_EQ(EVP_PKEY_eq(pub->pkey.get(), pkcs1->pkey.get()), 1) << name;
    for (const auto& t : Get(group, "tests").items()) tally.Record(t, verifyCheck(*pub, t));
  }
  tally.Finish(f.doc);
}

TEST(WycheproofRsaVerify, Sha256_2048) { runVerifyFile("rsa_signature_2048_sha256_test.json"); }
TEST(WycheproofRsaVerify, Sha256_3072) { runVerifyFile("rsa_signature_3072_sha256_test.json"); }
TEST(WycheproofRsaVerify, Sha256_4096) { runVerifyFile("rsa_signature_4096_sha256_test.json"); }

}  // namespace
}  // namespace qarn::vectors
