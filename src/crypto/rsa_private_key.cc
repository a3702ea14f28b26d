#include "crypto/rsa_private_key.h"

#include <openssl/decoder.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace qarn::crypto {
namespace {

struct DecoderCtxFree { void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); } };
struct P8InfoFree { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

}  // namespace

Result<RsaPrivateKey> ParsePkcs1RsaPrivateKeyDer(ByteView der) {
  EVP_PKEY* raw = nullptr;
  // "type-specific" restricts the decoder to the bare PKCS#1 structure, so a
  // PKCS#8 wrapping is not accepted here by accident.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return Fail(OpenSslError("invalid pkcs1 private key"));
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  PKey key = AdoptPKey(raw);
  ERR_clear_error();
  if (ok != 1 || !key || left != 0 || !IsRsaKey(key.get())) return Fail("invalid pkcs1 private key");
  return RsaPrivateKey{std::move(key)};
}

Result<PKey> ParsePkcs8PrivateKeyDer(ByteView der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return Fail("invalid pkcs8 private key");
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return Fail("invalid pkcs8 private key");
  }
  PKey key = AdoptPKey(EVP_PKCS82PKEY(info.get()));
  ERR_clear_error();
  if (!key) return Fail("invalid pkcs8 private key");
  return key;
}

bool IsRsaKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

}  // namespace qarn::crypto
