#include "worker/crypto/init.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/heap.h"

namespace qarn::crypto {

void InitCrypto() {
  // Setting up the algorithms a method uses (OpenSSL builds a method object
  // for every algorithm of each kind on its first fetch, with their names)
  // takes about 300 KiB of the heap in small pieces; faulted in at once, it
  // costs one system call instead of some 70 page faults. Once: the set-up
  // is done once per process.
  [[maybe_unused]] static const bool prefaulted = (platform::PrefaultHeap(320 << 10), true);
  // Loading the error texts of every library costs about 0.85 ms, and the
  // first use of the error queue would do it on every run; they are loaded
  // when an error is actually reported (LoadErrorTexts).
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                            nullptr);
}

// With the eager load switched off, the once-only loader of all texts is
// spent; the per-library loaders still work, and these are the libraries
// whose errors the programs can meet.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LoadErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)ERR_load_ERR_strings();
    (void)ERR_load_CRYPTO_strings();
    (void)ERR_load_ASN1_strings();
    (void)ERR_load_BIO_strings();
    (void)ERR_load_BN_strings();
    (void)ERR_load_BUF_strings();
    (void)ERR_load_EC_strings();
    (void)ERR_load_EVP_strings();
    (void)ERR_load_KDF_strings();
    (void)ERR_load_OBJ_strings();
    (void)ERR_load_PEM_strings();
    (void)ERR_load_RAND_strings();
    (void)ERR_load_RSA_strings();
    (void)ERR_load_X509_strings();
  });
}
#pragma GCC diagnostic pop

}  // namespace qarn::crypto
