/*
 * Runs a table of hex inputs through the wrapped-key parser, checking either the exact error
 * message or the decoded fields and a byte-for-byte round trip through the serializer.
 */
#include <gtest/gtest.h>

#include "worker/encrypt/wrapped_dek.h"
#include "support/testutil.h"

namespace qarn::encrypt {
namespace {

using qarn::testing::FromHex;

TEST(WrappedDEKTest, ParseTable) {
  struct Case {
    const char* name;
    const char* hex;
    std::string want;  // empty: parses
    uint8_t code = 0;
    const char* ct = "";
  };
  // The layout is a code byte, a four-byte little-endian length and the ciphertext: 11 03000000
  // aabbcc is code 17 with three bytes. The huge length must fail as truncated input, not wrap
  // around.
  const Case cases[] = {
      {"empty", "", "unexpected EOF"},
      {"4 bytes", "10 00 00 00", "unexpected EOF"},
      {"L = 0", "10 00000000", "", 16, ""},
      {"L = 3", "11 03000000 aabbcc", "", 17, "aabbcc"},
      {"ciphertext short", "10 03000000 aabb", "unexpected EOF"},
      {"byte after ciphertext", "10 02000000 aabb cc", "invalid wrapped_dek encoding"},
      {"code not checked", "ff 01000000 01", "", 0xFF, "01"},
      {"huge L", "10 ffffffff 00", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = parseWrappedDEKBytes(FromHex(c.hex));
    if (!c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->WrapAlg, c.code);
    EXPECT_EQ(r->Ct, FromHex(c.ct));
    EXPECT_EQ(serializeWrappedDEK(*r), FromHex(c.hex)) << "round trip";
  }
}

}  // namespace
}  // namespace qarn::encrypt
