// Public key parsing: PKCS#1 RSAPublicKey and PKIX SubjectPublicKeyInfo DER,
// raw or inside the first PEM block. An accepted key re-encodes to PKIX DER
// that parses again and re-encodes to the same bytes. A PKIX key we accept is
// one OpenSSL's general decoder (d2i_PUBKEY) accepts too, as the same key.
#include <cstddef>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "worker/crypto/pem.h"
#include "worker/crypto/rsa_public_key.h"
#include "worker/encrypt/public_key_der.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const ByteView input = fuzz::Input(data, size);
  auto pem = crypto::DecodeFirstPemBlock(input);
  const ByteView der = pem ? pem->view() : input;

  (void)crypto::ParseRsaPublicKeyPkcs1Der(der);
  if (auto pkixKey = crypto::ParsePkixRsaPublicKeyDer(der)) {
    const unsigned char* p = der.data();
    crypto::PKey oracle = crypto::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    FUZZ_CHECK(oracle && p == der.data() + der.size());
    FUZZ_CHECK(EVP_PKEY_eq(oracle.get(), pkixKey->pkey.get()) == 1);
  }
  (void)encrypt::parseRSAPublicKeyDER(der);
  auto pkix = encrypt::parseRSAPublicKeyDERToPKIXDER(der);
  if (!pkix) {
    const std::string& msg = pkix.error().message;
    FUZZ_CHECK(msg == "invalid public key der" || msg == "public key is not rsa", "%s", msg.c_str());
    return 0;
  }
  auto key = crypto::ParsePkixRsaPublicKeyDer(*pkix);
  FUZZ_CHECK(key.has_value(), "%s", key ? "" : key.error().message.c_str());
  auto again = encrypt::parseRSAPublicKeyDERToPKIXDER(*pkix);
  FUZZ_CHECK(again.has_value() && *again == *pkix);
  return 0;
}
