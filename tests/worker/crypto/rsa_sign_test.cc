// PKCS#1 v1.5 signatures over SHA-256 digests.
#include <gtest/gtest.h>

#include "worker/crypto/rsa_sign.h"
#include "sign_test_support.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

// Signs the SHA-256 digest of a short message, then verifies it twice: from the message through
// the test support, and from the digest through the library. Another key must not verify it.
TEST(RsaSignDigest, SignsAndVerifiesOnlyMatchingDigests) {
  const RsaPrivateKey& key = sign::testing::RsaKey();
  Bytes digest = sign::testing::Sha256Of(AsBytes("m"));
  auto sig = SignPkcs1v15Sha256Digest(key, digest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sign::testing::VerifiesOver(key.pkey.get(), AsBytes("m"), *sig));
  EXPECT_TRUE(VerifyPkcs1v15Sha256Digest(key.pkey.get(), digest, *sig));
  EXPECT_FALSE(VerifyPkcs1v15Sha256Digest(sign::testing::OtherRsaKey().pkey.get(), digest, *sig));
  // The signer takes a finished digest, so 20 bytes where 32 are due is refused.
  auto short_digest = SignPkcs1v15Sha256Digest(key, Bytes(20, 0));
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().message, "invalid sha-256 digest length");
}

}  // namespace
}  // namespace qarn::crypto
