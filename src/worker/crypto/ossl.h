// Owning handles for OpenSSL objects, so every path frees what it allocated.
#pragma once

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "worker/crypto/init.h"

namespace qarn::crypto {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Keys are immutable once parsed and shared by the objects that use them.
using PKey = std::shared_ptr<EVP_PKEY>;
inline PKey AdoptPKey(EVP_PKEY* p) { return PKey(p, PkeyFree{}); }

// An RSA private key (the EVP_PKEY is always of type RSA).
struct RsaPrivateKey {
  PKey pkey;
};
// An RSA public key (the EVP_PKEY is always of type RSA).
struct RsaPublicKey {
  PKey pkey;
};

// OpenSslError returns the text of the most recent OpenSSL error and clears
// the thread's error queue, so stale errors never leak into later calls.
inline std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string msg = fallback;
  if (code != 0) {
    LoadErrorTexts();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg = buf;
  }
  ERR_clear_error();
  return msg;
}

}  // namespace qarn::crypto
