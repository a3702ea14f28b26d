#include "crypto/init.h"

#include <openssl/crypto.h>

namespace qarn::crypto {

void InitCrypto() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

}  // namespace qarn::crypto
