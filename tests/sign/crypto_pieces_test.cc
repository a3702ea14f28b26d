// The crypto pieces the signing subsystem adds to src/crypto: PEM blocks,
// private-key DER parsing, PKCS#1 v1.5 digest signing and AES-GCM.
#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "crypto/pem.h"
#include "crypto/rsa_private_key.h"
#include "crypto/rsa_sign.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::FromHex;
using qarn::testing::Hex;
using sign::testing::EncodePrivateKey;

// The label plays no part, the header lines are skipped, and an ENCRYPTED header does not lead to
// decryption: the body comes back simply base64-decoded. Text before the block and the second
// block are ignored.
TEST(Pem, FirstBlockWhateverItsLabelAndHeaders) {
  const std::string text =
      "leading text\n"
      "-----BEGIN ANYTHING AT ALL-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info: AES-128-CBC,00000000000000000000000000000000\n"
      "\n"
      "AAECAw==\n"
      "-----END ANYTHING AT ALL-----\n"
      "-----BEGIN SECOND-----\nBAU=\n-----END SECOND-----\n";
  auto block = DecodeFirstPemBlock(AsBytes(text));
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(Hex(block->view()), "00010203");

  // The last input has a BEGIN line but no END line; an unfinished block counts as no block.
  for (const char* bad : {"", "no pem here", "-----BEGIN X-----\nAAEC\n"}) {
    auto r = DecodeFirstPemBlock(AsBytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "no pem block found");
  }
}

TEST(RsaPrivateKeyDer, Pkcs1AndPkcs8AreToldApart) {
  EVP_PKEY* rsa = sign::testing::RsaKey().pkey.get();
  // For an RSA key "type-specific" gives the PKCS#1 structure, and "PrivateKeyInfo" gives the
  // PKCS#8 wrapping around it.
  Bytes pkcs1 = EncodePrivateKey(rsa, "DER", "type-specific");
  Bytes pkcs8 = EncodePrivateKey(rsa, "DER", "PrivateKeyInfo");
  Bytes ec8 = EncodePrivateKey(sign::testing::EcKey(), "DER", "PrivateKeyInfo");

  auto k1 = ParsePkcs1RsaPrivateKeyDer(pkcs1);
  ASSERT_TRUE(k1);
  EXPECT_EQ(EVP_PKEY_eq(k1->pkey.get(), rsa), 1);
  EXPECT_FALSE(ParsePkcs1RsaPrivateKeyDer(pkcs8));  // the PKCS#8 wrapping is not PKCS#1
  Bytes trailing = pkcs1;
  // One byte after a complete key is enough for refusal, so the parser has to check that it used
  // up its input.
  trailing.push_back(0);
  EXPECT_FALSE(ParsePkcs1RsaPrivateKeyDer(trailing));

  auto k8 = ParsePkcs8PrivateKeyDer(pkcs8);
  ASSERT_TRUE(k8);
  EXPECT_TRUE(IsRsaKey(k8->get()));
  // The PKCS#8 parser takes other key types too, so a caller that needs RSA must ask IsRsaKey.
  auto e8 = ParsePkcs8PrivateKeyDer(ec8);
  ASSERT_TRUE(e8);
  EXPECT_FALSE(IsRsaKey(e8->get()));
  // This is well-formed DER, a sequence holding one integer; it is refused because the algorithm
  // and the key are absent.
  auto bad = ParsePkcs8PrivateKeyDer(FromHex("30 03 02 01 00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid pkcs8 private key");
}

TEST(RsaSignDigest, SignsAndVerifiesOnlyMatchingDigests) {
  const RsaPrivateKey& key = sign::testing::RsaKey();
  Bytes digest = sign::testing::Sha256Of(AsBytes("m"));
  auto sig = SignPkcs1v15Sha256Digest(key, digest);
  ASSERT_TRUE(sig);
  // This helper gets the message while the next check gets the digest, so both views of the same
  // signature must agree.
  EXPECT_TRUE(sign::testing::VerifiesOver(key.pkey.get(), AsBytes("m"), *sig));
  EXPECT_TRUE(VerifyPkcs1v15Sha256Digest(key.pkey.get(), digest, *sig));
  EXPECT_FALSE(VerifyPkcs1v15Sha256Digest(sign::testing::OtherRsaKey().pkey.get(), digest, *sig));
  // The length is checked because the digest arrives ready-made: 20 bytes cannot be a SHA-256
  // result, which has 32.
  auto short_digest = SignPkcs1v15Sha256Digest(key, Bytes(20, 0));
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().message, "invalid sha-256 digest length");
}

TEST(AesGcm, KnownAnswersAndTampering) {
  // AES-128-GCM, zero key and nonce: the standard first two test cases.
  const Bytes key(16, 0), nonce(12, 0);
  // The sealed form is the ciphertext followed by a 16-byte tag, so empty input gives the tag
  // alone, and the 16-byte block below gives 32 bytes.
  auto empty = AesGcmSeal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Hex(*empty), "58e2fccefa7e3061367f1d57a4e7455a");
  auto block = AesGcmSeal(key, nonce, Bytes(16, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(Hex(*block), "0388dace60b6a392f328c2b971b2fe78" "ab6e47d42cec13bdf53a67b21257bddf");
  auto opened = AesGcmOpen(key, nonce, *block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(opened->view()), std::string(32, '0'));

  // Key length selects the cipher: 24 bytes for AES-192, 32 for AES-256.
  for (size_t key_len : {24u, 32u}) {
    Bytes k(key_len, 7);
    auto sealed = AesGcmSeal(k, nonce, AsBytes("text"), AsBytes("aad"));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(AesGcmOpen(k, nonce, *sealed, AsBytes("aad")));
    EXPECT_FALSE(AesGcmOpen(k, nonce, *sealed));  // the aad is bound
  }

  // Wrong key and nonce sizes have messages of their own. Input of 15 bytes, one short of a tag,
  // reads the same as a failed authentication. The first case flips a bit in a copy, so the block
  // stays intact for the later cases.
  struct Case {
    const char* why;
    Bytes key, nonce, sealed;
    const char* error;
  } cases[] = {
      {"flipped tag bit", key, nonce, [&] { Bytes b = *block; b.back() ^= 1; return b; }(),
       "message authentication failed"},
      {"shorter than a tag", key, nonce, Bytes(15, 0), "message authentication failed"},
      {"bad key size", Bytes(10, 0), nonce, *block, "invalid aes key size 10"},
      {"bad nonce size", key, Bytes(16, 0), *block, "invalid aes-gcm nonce size"},
  };
  for (const Case& c : cases) {
    auto r = AesGcmOpen(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.error) << c.why;
  }
}

}  // namespace
}  // namespace qarn::crypto
