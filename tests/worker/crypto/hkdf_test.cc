// HKDF-SHA-256 output is one stream: asking for fewer bytes gets a prefix of
// it, so a nonce cut to 12 bytes is the start of the full expansion. The
// RFC 5869 examples run with the known-answer vectors.
#include <gtest/gtest.h>

#include "worker/crypto/hkdf.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

TEST(HkdfTest, ShorterOutputIsAPrefixOfTheStream) {
  const Bytes ikm(22, 0x0b), salt = ToBytes("salt"), info = ToBytes("chunk-nonce");
  Bytes full(255 * 32);  // the most one expansion can give
  ASSERT_TRUE(HkdfSha256(ikm, salt, info, full));
  for (size_t n : {1u, 12u, 32u, 33u, 1000u}) {
    Bytes part(n);
    ASSERT_TRUE(HkdfSha256(ikm, salt, info, part)) << n;
    EXPECT_EQ(part, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))) << n;
  }
  Bytes tooLong(full.size() + 1, 0xAA);
  EXPECT_FALSE(HkdfSha256(ikm, salt, info, tooLong));
  EXPECT_EQ(tooLong, Bytes(tooLong.size(), 0)) << "a failed expansion leaves nothing behind";
}

}  // namespace
}  // namespace qarn::crypto
