/*
 * Wraps data keys locally with RSA-OAEP and builds the options that set this up. An option turns
 * an algorithm name into a wrap code and the code into a hash, then stores a wrapper holding key,
 * hash and code in the configuration. WrapDEK later passes all three to rsaOAEPWrapDEK. Creating
 * an option checks nothing: its checks run when it is applied to a configuration.
 */
#include "worker/encrypt/rsa_oaep_key_wrapper.h"

#include <memory>

#include "worker/crypto/rsa_oaep.h"
#include "worker/crypto/sha256.h"

namespace qarn::encrypt {

Result<uint8_t> keyhubEncryptAlgoToWrapAlg(const std::string& algo) {
  if (algo == kRSAOAEPSHA256AlgoName) return WrapAlgRSAOAEPSHA256;
  if (algo == kRSAOAEPSHA1AlgoName) return WrapAlgRSAOAEPSHA1;
  return Fail("unsupported keyhub encrypt algo");
}

Result<HashNew> rsaOAEPWrapAlgToHashNew(uint8_t wrapAlg) {
  switch (wrapAlg) {
    case WrapAlgRSAOAEPSHA256: return &crypto::Sha256Md;
    case WrapAlgRSAOAEPSHA1: return &crypto::Sha1Md;
    default: return Fail("unsupported wrap algorithm");
  }
}

Result<WrappedDEK> rsaOAEPWrapDEK(const crypto::RsaPublicKey& pub, HashNew hashNew, uint8_t wrapAlg, ByteView dek) {
  if (dek.size() != kDEKSize) return Fail("invalid dek length");
  if (!pub.pkey) return Fail("missing rsa public key");
  if (hashNew == nullptr) return Fail("missing hash function");
  auto ct = crypto::RsaOaepEncrypt(pub, hashNew(), dek);
  if (!ct) return Fail(ct.error());
  // The code is recorded without being compared with hashNew, so callers must pass a matching
  // pair; both options below derive the hash from the code.
  return WrappedDEK{std::move(*ct), wrapAlg};
}

Result<SecretBytes> rsaOAEPKeyWrapper::GenerateDEK(const Context&) const { return generateRandomDEK(); }

Result<WrappedDEK> rsaOAEPKeyWrapper::WrapDEK(const Context&, const WrapRequest& req) const {
  return rsaOAEPWrapDEK(pub_, hashNew_, wrapAlg_, req.DEK);
}

EncryptorOption WithRSAOAEPWrapPublicKeyDER(uint32_t kekID, Bytes publicKeyDER, std::string algo) {
  return [kekID, der = std::move(publicKeyDER), algo = std::move(algo)](encryptorConfig& cfg) mutable -> Status {
    if (kekID == 0) return Fail("kekid is required");
    if (der.empty()) return Fail("public key is empty");
    if (cfg.keyWrapper) return Fail("key wrapper already set");
    // Fills in the captured copy, which is why the lambda is mutable.
    if (algo.empty()) algo = kRSAOAEPSHA256AlgoName;
    auto wrapAlg = keyhubEncryptAlgoToWrapAlg(algo);
    if (!wrapAlg) return Fail(wrapAlg.error());
    auto hashNew = rsaOAEPWrapAlgToHashNew(*wrapAlg);
    if (!hashNew) return Fail(hashNew.error());
    auto pub = parseRSAPublicKeyDER(der);
    if (!pub) return Fail(pub.error());
    // Both fields are set only after the last check, so a refused option leaves cfg as it was.
    cfg.wrapKEKID = kekID;
    cfg.keyWrapper = std::make_shared<rsaOAEPKeyWrapper>(std::move(*pub), *hashNew, *wrapAlg);
    return {};
  };
}

EncryptorOption WithRSAOAEPWrapPublicKey(uint32_t kekID, crypto::RsaPublicKey pub, std::string algo) {
  auto key = std::make_shared<crypto::RsaPublicKey>(std::move(pub));
  return [kekID, key = std::move(key), algo = std::move(algo)](encryptorConfig& cfg) mutable -> Status {
    if (kekID == 0) return Fail("kekid is required");
    if (!key->pkey) return Fail("public key is empty");
    if (cfg.keyWrapper) return Fail("key wrapper already set");
    if (algo.empty()) algo = kRSAOAEPSHA256AlgoName;
    auto wrapAlg = keyhubEncryptAlgoToWrapAlg(algo);
    if (!wrapAlg) return Fail(wrapAlg.error());
    auto hashNew = rsaOAEPWrapAlgToHashNew(*wrapAlg);
    if (!hashNew) return Fail(hashNew.error());
    cfg.wrapKEKID = kekID;
    // The key is moved out only after the checks have passed, so a refused option still holds it;
    // from here on the wrapper owns it.
    cfg.keyWrapper = std::make_shared<rsaOAEPKeyWrapper>(std::move(*key), *hashNew, *wrapAlg);
    return {};
  };
}

}  // namespace qarn::encrypt
