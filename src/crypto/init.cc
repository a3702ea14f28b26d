/*
 * Starts libcrypto without its configuration file or the bulk registration of ciphers and digests.
 */
#include "crypto/init.h"

#include <openssl/crypto.h>

namespace qarn::crypto {

void InitCrypto() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS, nullptr);
}

}  // namespace qarn::crypto
