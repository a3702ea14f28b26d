/*
 * Draws the random data keys that the keyhub and RSA wrappers hand out.
 */
#include "worker/encrypt/key_wrapper.h"

#include "worker/crypto/random.h"

namespace qarn::encrypt {

Result<SecretBytes> generateRandomDEK() {
  SecretBytes dek{Bytes(kDEKSize)};
  if (auto s = crypto::RandomBytes({dek.data(), dek.size()}); !s) return Fail(s.error());
  return dek;
}

}  // namespace qarn::encrypt
