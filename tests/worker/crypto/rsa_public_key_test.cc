// RSA public keys in SubjectPublicKeyInfo and PKCS#1 DER.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "worker/crypto/ossl.h"
#include "worker/crypto/rsa_public_key.h"
#include "worker/encrypt/test_fixtures.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::Hex;
namespace fx = qarn::encrypt::testing;

// MarshalPkixPublicKeyDer builds the SubjectPublicKeyInfo itself; OpenSSL's
// own encoder (i2d_PUBKEY) is the oracle, over keys whose modulus and
// exponent lengths vary.
TEST(RsaPublicKeyTest, MarshalsTheSameBytesAsOpenSslsEncoder) {
  // This list only borrows its pointers: the first two belong to the fixtures, the others to the
  // generated vector below.
  std::vector<EVP_PKEY*> keys{fx::RsaKey().pkey.get(), fx::OtherRsaKey().pkey.get()};
  std::vector<PKey> generated;
  // 1024 and 1535 bits differ in the DER sign byte: a 1024-bit modulus has its top bit set and
  // needs a leading zero (128 + 1 bytes), while 1535 bits fill 192 bytes with the top bit clear
  // and need none.
  for (unsigned bits : {1024u, 1032u, 1535u}) {
    // As a DER integer, 3 takes one byte and 65537 takes three.
    for (unsigned exponent : {3u, 65537u}) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      ASSERT_NE(ctx, nullptr);
      BIGNUM* e = BN_new();
      BN_set_word(e, exponent);
      EVP_PKEY* raw = nullptr;
      ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
      ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
      ASSERT_EQ(EVP_PKEY_generate(ctx, &raw), 1);
      // The set1 call above copied the exponent, so it still has to be freed here.
      BN_free(e);
      EVP_PKEY_CTX_free(ctx);
      // Ownership moves into the vector. When the vector grows, the handles move but the key
      // objects stay put, so the raw pointer stored next remains valid.
      generated.push_back(AdoptPKey(raw));
      keys.push_back(raw);
    }
  }
  for (EVP_PKEY* key : keys) {
    // With a null output, i2d_PUBKEY just returns the length, which sizes the buffer.
    const int len = i2d_PUBKEY(key, nullptr);
    ASSERT_GT(len, 0);
    Bytes want(static_cast<size_t>(len));
    // i2d_PUBKEY advances the pointer it is given, so it gets a copy.
    unsigned char* p = want.data();
    ASSERT_EQ(i2d_PUBKEY(key, &p), len);
    auto got = MarshalPkixPublicKeyDer(key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Hex(*got), Hex(want)) << EVP_PKEY_get_bits(key) << " bits";
  }
  EXPECT_FALSE(MarshalPkixPublicKeyDer(nullptr));
}

TEST(RsaPublicKeyTest, ParsesBothEncodingsAndRejectsOthers) {
  const auto& key = fx::RsaKey();
  const Bytes pkix = fx::PkixDer(key), pkcs1 = fx::Pkcs1Der(key);

  auto fromPkcs1 = ParseRsaPublicKeyPkcs1Der(pkcs1);
  ASSERT_TRUE(fromPkcs1);
  auto reencoded = MarshalPkixPublicKeyDer(fromPkcs1->pkey.get());
  ASSERT_TRUE(reencoded);
  EXPECT_EQ(*reencoded, pkix);
  ASSERT_TRUE(ParsePkixRsaPublicKeyDer(pkix));

  // Each parser takes only its own form, whole.
  EXPECT_FALSE(ParseRsaPublicKeyPkcs1Der(pkix));
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(pkcs1).error().message, "invalid pkix public key");
  Bytes trailing = pkix;
  trailing.push_back(0);
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(trailing).error().message, "invalid pkix public key");
  trailing = pkcs1;
  trailing.push_back(0);
  EXPECT_EQ(ParseRsaPublicKeyPkcs1Der(trailing).error().message, "invalid pkcs1 public key");
  // The EC key is well-formed SubjectPublicKeyInfo, so it gets the key type error and not the
  // parse error.
  EXPECT_EQ(ParsePkixRsaPublicKeyDer(fx::EcPkixDer()).error().message, "public key is not rsa");
  EXPECT_FALSE(ParsePkixRsaPublicKeyDer({}));
}

}  // namespace
}  // namespace qarn::crypto
