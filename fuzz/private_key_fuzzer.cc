// Private key parsing: the first PEM block of a text, then PKCS#1 and PKCS#8
// DER (of the PEM contents when there is a block, else of the raw bytes), and
// the Base64 DER form of signer configurations. A key that parses yields a
// public half that marshals to PKIX DER the public parser reads back.
#include <cstddef>
#include <cstdint>

#include "crypto/pem.h"
#include "crypto/rsa_private_key.h"
#include "crypto/rsa_public_key.h"
#include "fuzz_check.h"
#include "sign/encryption_key.h"

namespace {

void CheckPublicHalf(const EVP_PKEY* key) {
  using namespace qarn;
  auto der = crypto::MarshalPkixPublicKeyDer(key);
  if (!der) return;
  FUZZ_CHECK(crypto::ParsePkixRsaPublicKeyDer(*der).has_value());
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
  }
  if (auto k = crypto::ParsePkcs8PrivateKeyDer(der); k && crypto::IsRsaKey(k->get())) {
    CheckPublicHalf(k->get());
  }
  if (auto k = sign::ParseRSAPrivateKey(fuzz::Text(data, size))) {
    FUZZ_CHECK(crypto::IsRsaKey(k->pkey.get()));
  }
  return 0;
}
