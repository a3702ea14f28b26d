// Verification of signed data: against blocks assembled here with OpenSSL
// alone, against the signer's output, and against every kind of tampering.
#include "worker/sign/verify.h"

#include <gtest/gtest.h>

#include <openssl/encoder.h>
#include <openssl/rsa.h>

#include "common/base64.h"
#include "worker/sign/signer_factory.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::sign {
namespace {

using qarn::testing::FromHex;
using testing::Concat;
using testing::EcKey;
using testing::OtherRsaKey;
using testing::RsaKey;

// The block has to end in the magic that parsing looks for: TamperingIsCaught gets the magic error
// from a change to the last byte, but a plain signature mismatch from a change to the first.
const Bytes kCert = FromHex("aa bb cc fc d0 1a 8b");

crypto::RsaPublicKey PublicOf(const crypto::RsaPrivateKey& key) { return crypto::RsaPublicKey{key.pkey}; }

// RawSign signs SHA-256(message) with OpenSSL directly.
Bytes RawSign(EVP_PKEY* key, ByteView message) {
  Bytes digest = testing::Sha256Of(message);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // 512 bytes hold the signature of an RSA key of up to 4096 bits. EVP_PKEY_sign replaces len with
  // the size it wrote, 256 for RsaKey(), and the resize below cuts the buffer to that.
  size_t len = 512;
  Bytes sig(len);
  // EVP_PKEY_sign takes a finished digest and does not hash again. Naming SHA-256 makes the
  // padding include the digest's identifier, which PKCS#1 v1.5 verification expects.
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  sig.resize(len);
  return sig;
}

// HandSigned lays signed data out byte by byte: prefix, payload, block.
Bytes HandSigned(ByteView payload, ByteView cert, std::string_view extra, uint64_t keyID) {
  // An absent certificate adds nothing, not even a zero length, whereas the extra config's length
  // is written even when it is 0.
  Bytes certPart;
  if (!cert.empty()) {
    certPart.assign(cert.begin(), cert.end());
    AppendU32Le(certPart, static_cast<uint32_t>(cert.size()));
  }
  // The signature covers the payload, the certificate with its length, and the extra config. The
  // length prefix, the extra config's length and the key id stay outside it.
  Bytes sig = RawSign(RsaKey().pkey.get(), Concat({payload, certPart, AsBytes(extra)}));
  Bytes block = certPart;
  Append(block, AsBytes(extra));
  AppendU32Le(block, static_cast<uint32_t>(extra.size()));
  Append(block, sig);
  AppendU32Le(block, static_cast<uint32_t>(sig.size()));
  AppendU64Le(block, keyID);
  // At this point the block lacks just its size and magic, and the 8 counts both. Without
  // certificate and extra config it holds 4 + 256 + 4 + 8 = 272 bytes, so 280 is stored.
  AppendU32Le(block, static_cast<uint32_t>(block.size() + 8));
  AppendU32Le(block, SignBlockMagic);
  Bytes out;
  // The prefix counts its own four bytes: for the payload "x" it is 4 + 1 + 280 = 285, the length
  // of the whole output.
  AppendU32Le(out, static_cast<uint32_t>(4 + payload.size() + block.size()));
  Append(out, payload);
  Append(out, block);
  return out;
}

TEST(VerifySignedDataTest, AcceptsBlocksLaidOutByHand) {
  struct Case {
    Bytes payload;
    Bytes cert;
    std::string extra;
  };
  const Case cases[] = {
      {ToBytes("payload"), {}, ""},
      {{}, {}, ""},
      {ToBytes("payload"), kCert, ""},
      {ToBytes("payload"), {}, R"({"a":"b"})"},
      {ToBytes("p"), kCert, R"({"a":"b","c":"d"})"},
  };
  for (const Case& c : cases) {
    Bytes data = HandSigned(c.payload, c.cert, c.extra, 42);
    auto block = VerifySignedData(PublicOf(RsaKey()), data);
    ASSERT_TRUE(block) << c.extra << ": " << block.error().message;
    EXPECT_EQ(block->SignID, 42u);
    EXPECT_EQ(block->Cert, c.cert);
    EXPECT_EQ(AsChars(block->ExtraConfig), c.extra);
    auto wrongKey = VerifySignedData(PublicOf(OtherRsaKey()), data);
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().message, "rsa verification error");
  }
}

TEST(VerifySignedDataTest, TamperingIsCaught) {
  const Bytes payload = ToBytes("the payload");
  const std::string extra = R"({"k":"v"})";
  const Bytes good = HandSigned(payload, kCert, extra, 7);
  // With an 11-byte payload, a 7-byte certificate and 9 bytes of extra config, these offsets come
  // to 15, 26 and 39.
  const size_t certAt = 4 + payload.size();
  const size_t extraAt = certAt + kCert.size() + 4;
  const size_t sigAt = extraAt + extra.size() + 4;
  struct Case {
    const char* name;
    size_t offset;
    const char* error;
  };
  const Case cases[] = {
      {"payload", 6, "rsa verification error"},
      {"certificate block", certAt, "rsa verification error"},
      {"extra config", extraAt + 2, "rsa verification error"},
      {"signature", sigAt + 100, "rsa verification error"},
      {"length prefix", 0, "invalid length prefix"},
      {"certificate magic", certAt + kCert.size() - 1, "invalid certificate block magic"},
      {"block magic", good.size() - 1, "invalid magic number"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    // One flipped bit keeps the lengths and, in the extra config, the JSON intact: "k" becomes
    // "j", so the signature is what has to catch it.
    bad[c.offset] ^= 0x01;
    auto r = VerifySignedData(PublicOf(RsaKey()), bad);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The key id is stored, not signed: changing it does not break the signature.
  Bytes otherID = good;
  // The block ends with 8 bytes of key id, 4 of size and 4 of magic, so this is the id's lowest
  // byte, and 7 ^ 1 gives 6.
  otherID[good.size() - 16] ^= 0x01;
  auto r = VerifySignedData(PublicOf(RsaKey()), otherID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SignID, 6u);
}

TEST(VerifySignedDataTest, MalformedInput) {
  // This is 285 bytes long: prefix 4, payload 1, block 280. The rows below cut it up: without the
  // first 5 bytes no room is left for a prefix, and the last 12 bytes still state a block size of
  // 280.
  const Bytes good = HandSigned(ToBytes("x"), {}, "", 1);
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  Bytes extended = good;
  extended.insert(extended.begin() + 4, 0x00);  // prefix now one short, block unchanged
  const Case cases[] = {
      {"empty", {}, "invalid magic number"},
      {"unsigned", ToBytes("plain data"), "invalid magic number"},
      {"magic only", FromHex("99 00 4b 3a"), "invalid sign block size"},
      {"block alone", Bytes(good.begin() + 5, good.end()), "invalid data size"},
      {"total length beyond the data", Bytes(good.end() - 12, good.end()), "invalid data size, expect 280, got 12"},
      {"bytes inserted in front", extended, "invalid length prefix"},
  };
  for (const Case& c : cases) {
    auto r = VerifySignedData(PublicOf(RsaKey()), c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(VerifySignedDataTest, AgreesWithTheSigner) {
  auto signer = NewSigner({WithSignerAlgorithm(SignAlgorithmRSAPKCS1v15SHA256), WithSignerPrivateKey(RsaKey()),
                           WithSigningKeyID(9), WithSignerExtraConfig(ExtraConfig{{{"z", "1"}, {"a", "<&>"}}}),
                           WithSignerCertificateBlock(kCert)});
  ASSERT_TRUE(signer);
  const Bytes plain = ToBytes("data without a prefix");
  // The leading 6 counts itself and the two bytes after it, so this input already carries a valid
  // length prefix, while the other two do not. Output for all three must verify.
  const Bytes prefixed = FromHex("06000000 abcd");
  for (const Bytes& data : {plain, prefixed, Bytes{}}) {
    auto out = (*signer)->SignData(Background(), data);
    ASSERT_TRUE(out);
    auto block = VerifySignedData(PublicOf(RsaKey()), *out);
    ASSERT_TRUE(block) << block.error().message;
    EXPECT_EQ(block->SignID, 9u);

    // The sign-block output checks against the data as it was handed in.
    SignOption blockMode = WithSignOutput(SignOutputSignBlock);
    // The span merely points at blockMode, so the option has to outlive the call.
    auto alone = (*signer)->SignData(Background(), data, std::span(&blockMode, 1));
    ASSERT_TRUE(alone);
    EXPECT_TRUE(VerifyDetachedSignBlock(PublicOf(RsaKey()), *alone, data));
    Bytes other = data;
    other.push_back(0);
    EXPECT_FALSE(VerifyDetachedSignBlock(PublicOf(RsaKey()), *alone, other));
    EXPECT_FALSE(VerifyDetachedSignBlock(PublicOf(OtherRsaKey()), *alone, data));
  }
}

std::string PublicPem(EVP_PKEY* key, const char* structure, const char* label) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER", structure, nullptr);
  // A null pointer makes the encoder allocate the buffer, which is why it is released with
  // OPENSSL_free, after the Base64 copy has been made.
  unsigned char* der = nullptr;
  size_t len = 0;
  EXPECT_TRUE(ctx && OSSL_ENCODER_to_data(ctx, &der, &len) == 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string b64 = EncodeBase64(ByteView(der, len));
  OPENSSL_free(der);
  // The Base64 stays on a single line however long it is, so the parser must not insist on
  // 64-character lines.
  return std::string("-----BEGIN ") + label + "-----\n" + b64 + "\n-----END " + label + "-----\n";
}

TEST(ParseRSAPublicKeyPEMTest, Pkcs1OrPkixUnderAnyLabel) {
  struct Case {
    std::string pem;
    const char* error;  // nullptr: RsaKey()'s public half
  };
  const Case cases[] = {
      {PublicPem(RsaKey().pkey.get(), "type-specific", "RSA PUBLIC KEY"), nullptr},
      {PublicPem(RsaKey().pkey.get(), "SubjectPublicKeyInfo", "PUBLIC KEY"), nullptr},
      {"text first\n" + PublicPem(RsaKey().pkey.get(), "type-specific", "WHATEVER"), nullptr},
      {PublicPem(EcKey(), "SubjectPublicKeyInfo", "PUBLIC KEY"), "public key is not rsa"},
      {"-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\n", "invalid public key"},
      {"no block here", "invalid public key pem"},
  };
  for (const Case& c : cases) {
    auto key = ParseRSAPublicKeyPEM(AsBytes(c.pem));
    if (c.error) {
      ASSERT_FALSE(key) << c.pem;
      EXPECT_EQ(key.error().message, c.error);
    } else {
      ASSERT_TRUE(key) << c.pem << key.error().message;
      // EVP_PKEY_eq compares public parts, so the private half in RsaKey() does not matter. It can
      // return negative values as well as 0 for no match, hence the comparison with 1.
      EXPECT_EQ(EVP_PKEY_eq(key->pkey.get(), RsaKey().pkey.get()), 1);
    }
  }
}

}  // namespace
}  // namespace qarn::sign
