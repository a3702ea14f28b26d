/*
 * Derives key bytes by handing OpenSSL's HKDF a parameter list that names the digest and points at
 * the inputs. No mode is set, so OpenSSL runs both extract and expand.
 */
#include "worker/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {
namespace {

struct KdfCtxFree { void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); } };

// The algorithm object is fetched once per process; contexts are per call.
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

Status HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out) {
  // Nothing requested counts as success, before OpenSSL is touched.
  if (out.empty()) return {};
  // Expand numbers its 32-byte blocks with a single byte, so 255 blocks, or 8160 bytes, is the
  // limit.
  if (out.size() > 255 * 32) {
    Wipe(out.data(), out.size());
    return Fail("hkdf: requested length too large");
  }
  if (Hkdf() == nullptr) return Fail(OpenSslError("hkdf: unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Hkdf()));
  if (!ctx) return Fail(OpenSslError("hkdf: out of memory"));

  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers in OSSL_PARAM but only reads inputs.
  auto octets = [](const char* key, ByteView b) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(b.data()), b.size());
  };
  OSSL_PARAM params[5];
  size_t n = 0;
  // A size of 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // With an empty salt the entry is left out, and the end marker lands in slot 3 instead of 4.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  // The parameters hold pointers and not copies, so `digest` and the caller's views must stay
  // alive until this call returns.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    Wipe(out.data(), out.size());
    return Fail(OpenSslError("hkdf: derivation failed"));
  }
  return {};
}

}  // namespace qarn::crypto
