// rsaOAEPFixedDEKKeyWrapper: a KeyWrapper that hands out a data key supplied
// by the caller (instead of a random one) and wraps with RSA-OAEP.
#pragma once

#include <cstdint>
#include <string>

#include "common/secret.h"
#include "worker/crypto/ossl.h"
#include "worker/encrypt/key_wrapper.h"

namespace qarn::encrypt {

struct WrapAlgAndHash {
  uint8_t wrapAlg = 0;
  HashNew hashNew = nullptr;
};

// rsaOAEPWrapAlgAndHashNew accepts only "RSAES_OAEP_SHA_256" (code 16 with
// SHA-256); any other name fails with "unsupported keyhub encrypt algo".
Result<WrapAlgAndHash> rsaOAEPWrapAlgAndHashNew(const std::string& algo);

class rsaOAEPFixedDEKKeyWrapper : public KeyWrapper {
 public:
  // The wrapper keeps its own copy of `dek` and wipes it when destroyed.
  rsaOAEPFixedDEKKeyWrapper(crypto::RsaPublicKey pub, HashNew hashNew, uint8_t wrapAlg, ByteView dek)
      : pub_(std::move(pub)), hashNew_(hashNew), wrapAlg_(wrapAlg), dek_(dek) {}

  // GenerateDEK returns a copy of the fixed key, or "invalid dek length" when
  // it is not 32 bytes.
  Result<SecretBytes> GenerateDEK(const Context& ctx) const override;
  // WrapDEK wraps req.DEK (whatever 32-byte key it is given) with a fresh
  // OAEP encryption, so two wraps of one key differ.
  Result<WrappedDEK> WrapDEK(const Context& ctx, const WrapRequest& req) const override;

 private:
  crypto::RsaPublicKey pub_;
  HashNew hashNew_;
  uint8_t wrapAlg_;
  SecretBytes dek_;
};

}  // namespace qarn::encrypt
