/*
 * Supplies a fixed data key in place of a generated one. GenerateDEK copies the stored key, while
 * WrapDEK encrypts the key in the request, using the public key, hash and algorithm code given at
 * construction.
 */
#include "worker/encrypt/fixed_dek_key_wrapper.h"

#include "worker/crypto/sha256.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"

namespace qarn::encrypt {

Result<WrapAlgAndHash> rsaOAEPWrapAlgAndHashNew(const std::string& algo) {
  if (algo == kRSAOAEPSHA256AlgoName) return WrapAlgAndHash{WrapAlgRSAOAEPSHA256, &crypto::Sha256Md};
  return Fail("unsupported keyhub encrypt algo");
}

Result<SecretBytes> rsaOAEPFixedDEKKeyWrapper::GenerateDEK(const Context&) const {
  // The constructor accepts any length, so a wrong one surfaces here.
  if (dek_.size() != kDEKSize) return Fail("invalid dek length");
  return SecretBytes(dek_.view());  // the caller owns and wipes this copy
}

Result<WrappedDEK> rsaOAEPFixedDEKKeyWrapper::WrapDEK(const Context&, const WrapRequest& req) const {
  return rsaOAEPWrapDEK(pub_, hashNew_, wrapAlg_, req.DEK);
}

}  // namespace qarn::encrypt
