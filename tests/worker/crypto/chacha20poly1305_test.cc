// ChaCha20-Poly1305 contexts: key checks, refusal of any change, sealing in place.
// The RFC 8439 example runs with the known-answer vectors.
#include <gtest/gtest.h>

#include "worker/crypto/chacha20poly1305.h"
#include "worker/encrypt/test_fixtures.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

namespace fx = qarn::encrypt::testing;

TEST(ChaCha20Poly1305Test, RejectsBadKeyLength) {
  // 31 and 33 sit on either side of the required 32 bytes, and 16 is a length AES would take.
  for (size_t n : {0, 16, 31, 33}) {
    auto aead = ChaCha20Poly1305::New(Bytes(n));
    ASSERT_FALSE(aead) << n;
    EXPECT_EQ(aead.error().message, "chacha20poly1305: bad key length");
  }
}

// Changes one input at a time, so each refusal can be traced to that input alone.
TEST(ChaCha20Poly1305Test, AnyChangeFailsAndWipesOutput) {
  auto aead = ChaCha20Poly1305::New(Bytes(32, 7));
  ASSERT_TRUE(aead);
  const Bytes nonce(12, 1), aad = ToBytes("aad"), msg = fx::Pattern(100);
  auto sealed = aead->Seal(nonce, aad, msg);
  ASSERT_TRUE(sealed);

  struct Case { const char* name; Bytes nonce, aad, sealed; };
  Bytes flippedCt = *sealed; flippedCt[3] ^= 1;
  Bytes flippedTag = *sealed; flippedTag.back() ^= 0x80;
  Bytes otherNonce = nonce; otherNonce[11] ^= 1;
  const Case cases[] = {
      {"ciphertext", nonce, aad, flippedCt},
      {"tag", nonce, aad, flippedTag},
      {"nonce", otherNonce, aad, *sealed},
      {"aad", nonce, ToBytes("aae"), *sealed},
      {"truncated", nonce, aad, Bytes(sealed->begin(), sealed->end() - 1)},
  };
  for (const auto& c : cases) {
    // The output is the sealed size less the 16-byte tag: 116 - 16 = 100 bytes, or 99 for the
    // truncated case. It starts as 0xAA so that the zeros expected below can only come from
    // OpenTo.
    Bytes out(c.sealed.size() - 16, 0xAA);
    auto s = aead->OpenTo(c.nonce, c.aad, c.sealed, out);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, "chacha20poly1305: message authentication failed") << c.name;
    EXPECT_EQ(out, Bytes(out.size(), 0)) << c.name << ": unauthenticated plaintext left behind";
  }
  // Fifteen bytes cannot hold a tag, yet the error is the same as for a failed authentication.
  EXPECT_EQ(aead->Open(nonce, aad, Bytes(15)).error().message, "chacha20poly1305: message authentication failed");
  // The context still works after failures.
  EXPECT_TRUE(aead->Open(nonce, aad, *sealed));
}

TEST(ChaCha20Poly1305Test, SealsInPlace) {
  auto aead = ChaCha20Poly1305::New(Bytes(32, 9));
  ASSERT_TRUE(aead);
  const Bytes nonce(12, 2), msg = fx::Pattern(1000);
  // Sealing into a separate buffer gives the reference; the same key, nonce and message must
  // produce identical bytes in place.
  auto want = aead->Seal(nonce, {}, msg);
  ASSERT_TRUE(want);
  Bytes buf = msg;
  // Grow the buffer before taking the view below, since resize may move the storage. The 1000
  // message bytes stay at the front and the last 16 make room for the tag.
  buf.resize(msg.size() + 16);
  ASSERT_TRUE(aead->SealTo(nonce, {}, ByteView(buf).first(msg.size()), buf));
  EXPECT_EQ(buf, *want);
}

}  // namespace
}  // namespace qarn::crypto
