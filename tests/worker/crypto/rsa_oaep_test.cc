// RSA-OAEP with SHA-256 and SHA-1: randomized, bound to its hash and key.
#include <gtest/gtest.h>

#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/sha256.h"
#include "worker/encrypt/test_fixtures.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

namespace fx = qarn::encrypt::testing;

// Wraps one 32-byte key with each hash in turn and checks that decryption gives it back. The pairs
// swap the roles of the two hashes, so a SHA-256 ciphertext is tried with SHA-1 and the reverse.
TEST(RsaOaepTest, RoundTripsWithEitherHashAndRejectsTheOther) {
  const auto& key = fx::RsaKey();
  const Bytes dek(32, 0x5A);
  for (auto [md, other] : {std::pair{Sha256Md(), Sha1Md()}, std::pair{Sha1Md(), Sha256Md()}}) {
    auto ct = RsaOaepEncrypt(fx::PublicOf(key), md, dek);
    ASSERT_TRUE(ct) << ct.error().message;
    // RSA output is as long as the modulus, 256 bytes for a 2048-bit key, however short the input
    // is.
    EXPECT_EQ(ct->size(), 256u);
    auto again = RsaOaepEncrypt(fx::PublicOf(key), md, dek);
    ASSERT_TRUE(again);
    EXPECT_NE(*ct, *again) << "OAEP must be randomized";

    auto pt = RsaOaepDecrypt(key, md, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(qarn::testing::Revealed(*pt), dek);
    auto wrongHash = RsaOaepDecrypt(key, other, *ct);
    ASSERT_FALSE(wrongHash);
    EXPECT_EQ(wrongHash.error().message, "rsa-oaep: decryption error");
    EXPECT_FALSE(RsaOaepDecrypt(fx::OtherRsaKey(), md, *ct));
  }
}

}  // namespace
}  // namespace qarn::crypto
