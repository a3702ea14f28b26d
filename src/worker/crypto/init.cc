#include "worker/crypto/init.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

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
  // The random generators hash with SHA-256 (Hash_DRBG) rather than run
  // AES-256 in counter mode: their first instantiation then needs only the
  // digest the signatures use anyway, instead of the first cipher fetch,
  // which builds every cipher's method object (about 0.5 ms here) before the
  // first random byte of an RSA signature's blinding. Both are approved
  // generators of 256-bit strength. Once, before any generator exists.
  [[maybe_unused]] static const bool drbg =
      RAND_set_DRBG_type(nullptr, "HASH-DRBG", nullptr, nullptr, "SHA256") == 1;
}

void WarmUpCrypto(unsigned parts) {
  // A fetched method stays in OpenSSL's store after our reference goes, so
  // the later fetch of the same name is a look-up.
  if ((parts & kWarmUpKeys) != 0) EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr));
  if ((parts & kWarmUpSigning) != 0) {
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    (void)RAND_get0_private(nullptr);  // an RSA signature's blinding draws from this one
  }
  if ((parts & kWarmUpSealing) != 0) {
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    EVP_ASYM_CIPHER_free(EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr));
  }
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
