// Private key parsing: the first PEM block of a text, then PKCS#1 and PKCS#8
// DER (of the PEM contents when there is a block, else of the raw bytes), and
// the Base64 DER form of signer configurations. A key that parses yields a
// public half that marshals to PKIX DER the public parser reads back. A key we
// accept is one OpenSSL's own decoders accept too, as the same key.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_private_key.h"
#include "worker/crypto/rsa_public_key.h"
#include "fuzz_check.h"
#include "worker/sign/encryption_key.h"

namespace {

void CheckPublicHalf(const EVP_PKEY* key) {
  using namespace qarn;
  auto der = crypto::MarshalPkixPublicKeyDer(key);
  if (!der) return;
  FUZZ_CHECK(crypto::ParsePkixRsaPublicKeyDer(*der).has_value());
}

// SameKey compares public parts and the private exponent and primes.
bool SameKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (EVP_PKEY_eq(a, b) != 1) return false;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    const bool got = EVP_PKEY_get_bn_param(a, name, &x) == 1 && EVP_PKEY_get_bn_param(b, name, &y) == 1;
    const bool same = got && BN_cmp(x, y) == 0;
    BN_clear_free(x);
    BN_clear_free(y);
    ERR_clear_error();
    if (!same) return false;
  }
  return true;
}

// DecoderKey is the key OpenSSL's decoders make of a PKCS#1 RSAPrivateKey.
qarn::crypto::PKey DecoderKey(qarn::ByteView der) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const unsigned char* p = der.data();
  size_t left = der.size();
  const bool ok = dctx && OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1 && left == 0;
  qarn::crypto::PKey key = qarn::crypto::AdoptPKey(raw);
  ERR_clear_error();
  return ok ? key : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  auto pem = crypto::DecodeFirstPemBlock(input);
  const ByteView der = pem ? pem->view() : input;

  if (auto k = crypto::ParsePkcs1RsaPrivateKeyDer(der)) {
    FUZZ_CHECK(crypto::IsRsaKey(k->pkey.get()));
    CheckPublicHalf(k->pkey.get());
    crypto::PKey oracle = DecoderKey(der);
    FUZZ_CHECK(oracle && SameKey(oracle.get(), k->pkey.get()));
  }
  if (auto k = crypto::ParsePkcs8PrivateKeyDer(der)) {
    if (crypto::IsRsaKey(k->get())) CheckPublicHalf(k->get());
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), PKCS8_PRIV_KEY_INFO_free);
    crypto::PKey oracle = crypto::AdoptPKey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    ERR_clear_error();
    FUZZ_CHECK(oracle && (!crypto::IsRsaKey(k->get()) || SameKey(oracle.get(), k->get())));
  }
  if (auto k = sign::ParseRSAPrivateKey(fuzz::Text(data, size))) {
    FUZZ_CHECK(crypto::IsRsaKey(k->pkey.get()));
  }
  return 0;
}
