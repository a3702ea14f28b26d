// PEM blocks.
#include <gtest/gtest.h>

#include "worker/crypto/pem.h"
#include "support/testutil.h"

namespace qarn::crypto {
namespace {

using qarn::testing::Hex;

// The encryption headers are skipped, not acted on: the body comes back just as its Base64
// decodes.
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
  // AAECAw== is the bytes 00 01 02 03. The second block holds 04 05, which would show here if
  // decoding ran past the first END line.
  EXPECT_EQ(Hex(block->view()), "00010203");

  // The last input has a BEGIN line and a body but no END line, so it does not count as a block.
  for (const char* bad : {"", "no pem here", "-----BEGIN X-----\nAAEC\n"}) {
    auto r = DecodeFirstPemBlock(AsBytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "no pem block found");
  }
}

}  // namespace
}  // namespace qarn::crypto
