// AES-GCM sealing and opening.
#include <gtest/gtest.h>

#include "worker/crypto/aes_gcm.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::Hex;

TEST(AesGcm, KnownAnswersAndTampering) {
  // AES-128-GCM, zero key and nonce: the standard first two test cases.
  const Bytes key(16, 0), nonce(12, 0);
  auto empty = AesGcmSeal(key, nonce, {});
  ASSERT_TRUE(empty);
  // With no plaintext the sealed output is the 16-byte tag alone, 32 hex digits.
  EXPECT_EQ(Hex(*empty), "58e2fccefa7e3061367f1d57a4e7455a");
  auto block = AesGcmSeal(key, nonce, Bytes(16, 0));
  ASSERT_TRUE(block);
  // The two literals join into one string: 16 bytes of ciphertext, then the 16-byte tag.
  EXPECT_EQ(Hex(*block), "0388dace60b6a392f328c2b971b2fe78" "ab6e47d42cec13bdf53a67b21257bddf");
  auto opened = AesGcmOpen(key, nonce, *block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Hex(opened->view()), std::string(32, '0'));

  // Covers the other two AES key sizes, 192 and 256 bits; the answers above used 128.
  for (size_t key_len : {24u, 32u}) {
    Bytes k(key_len, 7);
    auto sealed = AesGcmSeal(k, nonce, AsBytes("text"), AsBytes("aad"));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(AesGcmOpen(k, nonce, *sealed, AsBytes("aad")));
    EXPECT_FALSE(AesGcmOpen(k, nonce, *sealed));  // the aad is bound
  }

  // Each case spoils one input and names the exact error expected. The lambda flips a bit in a
  // copy, so the later cases still get the intact block. Fifteen bytes is one short of a tag and
  // must give the same message as a wrong tag, while bad key and nonce sizes have messages of
  // their own.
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
