// Start-up leaves OpenSSL's error texts out; an error reported afterwards
// must still read as words, not as bare library and reason numbers.
#include <gtest/gtest.h>

#include <openssl/rsa.h>

#include "worker/crypto/init.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {
namespace {

TEST(InitCryptoTest, ErrorsStillCarryTheirTextsAfterALeanStart) {
  InitCrypto();
  ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
  const std::string text = OpenSslError("fallback");
  EXPECT_NE(text.find("rsa routines"), std::string::npos) << text;
  EXPECT_NE(text.find("data too large for key size"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is left empty
  EXPECT_EQ(OpenSslError("fallback"), "fallback");
}

}  // namespace
}  // namespace qarn::crypto
