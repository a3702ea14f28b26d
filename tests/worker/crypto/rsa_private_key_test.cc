// RSA private keys in PKCS#1 and PKCS#8 DER.
#include <gtest/gtest.h>

#include "worker/crypto/rsa_private_key.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::FromHex;
using sign::testing::EncodePrivateKey;

// Encodes the same RSA key in both private key forms and checks which parser takes which. The
// PKCS#8 parser is not limited to RSA: it accepts the EC key too, so a caller that needs RSA has
// to ask IsRsaKey afterwards.
TEST(RsaPrivateKeyDer, Pkcs1AndPkcs8AreToldApart) {
  EVP_PKEY* rsa = sign::testing::RsaKey().pkey.get();
  Bytes pkcs1 = EncodePrivateKey(rsa, "DER", "type-specific");
  Bytes pkcs8 = EncodePrivateKey(rsa, "DER", "PrivateKeyInfo");
  Bytes ec8 = EncodePrivateKey(sign::testing::EcKey(), "DER", "PrivateKeyInfo");

  auto k1 = ParsePkcs1RsaPrivateKeyDer(pkcs1);
  ASSERT_TRUE(k1);
  EXPECT_EQ(EVP_PKEY_eq(k1->pkey.get(), rsa), 1);
  EXPECT_FALSE(ParsePkcs1RsaPrivateKeyDer(pkcs8));  // the PKCS#8 wrapping is not PKCS#1
  Bytes trailing = pkcs1;
  // One extra byte after a complete key must fail, so the parser has to account for its whole
  // input.
  trailing.push_back(0);
  EXPECT_FALSE(ParsePkcs1RsaPrivateKeyDer(trailing));

  auto k8 = ParsePkcs8PrivateKeyDer(pkcs8);
  ASSERT_TRUE(k8);
  EXPECT_TRUE(IsRsaKey(k8->get()));
  auto e8 = ParsePkcs8PrivateKeyDer(ec8);
  ASSERT_TRUE(e8);
  EXPECT_FALSE(IsRsaKey(e8->get()));
  auto bad = ParsePkcs8PrivateKeyDer(FromHex("30 03 02 01 00"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid pkcs8 private key");
}

}  // namespace
}  // namespace qarn::crypto
