// rsaOAEPKeyWrapper: fresh random DEKs wrapped with RSA-OAEP under a public
// key, and the option that installs it on an encryptor.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"
#include "worker/encrypt/encryptor_config.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/public_key_der.h"

namespace qarn::encrypt {

inline constexpr char kRSAOAEPSHA256AlgoName[] = "RSAES_OAEP_SHA_256";
inline constexpr char kRSAOAEPSHA1AlgoName[] = "RSAES_OAEP_SHA_1";

// keyhubEncryptAlgoToWrapAlg maps "RSAES_OAEP_SHA_256" to 16 and
// "RSAES_OAEP_SHA_1" to 17 (exact, case-sensitive); anything else fails with
// "unsupported keyhub encrypt algo".
Result<uint8_t> keyhubEncryptAlgoToWrapAlg(const std::string& algo);

// rsaOAEPWrapAlgToHashNew maps 16 to SHA-256 and 17 to SHA-1; anything else
// fails with "unsupported wrap algorithm".
Result<HashNew> rsaOAEPWrapAlgToHashNew(uint8_t wrapAlg);

// rsaOAEPWrapDEK checks the DEK length ("invalid dek length"), the key
// ("missing rsa public key") and the hash ("missing hash function"), then
// encrypts the DEK with RSA-OAEP; shared by the RSA wrappers.
Result<WrappedDEK> rsaOAEPWrapDEK(const crypto::RsaPublicKey& pub, HashNew hashNew, uint8_t wrapAlg, ByteView dek);

class rsaOAEPKeyWrapper : public KeyWrapper {
 public:
  rsaOAEPKeyWrapper(crypto::RsaPublicKey pub, HashNew hashNew, uint8_t wrapAlg)
      : pub_(std::move(pub)), hashNew_(hashNew), wrapAlg_(wrapAlg) {}

  // GenerateDEK draws 32 bytes from the secure random source.
  Result<SecretBytes> GenerateDEK(const Context& ctx) const override;
  // WrapDEK returns a fresh OAEP ciphertext (modulus-sized) and the wrapper's
  // code; req.Extra is ignored.
  Result<WrappedDEK> WrapDEK(const Context& ctx, const WrapRequest& req) const override;

 private:
  crypto::RsaPublicKey pub_;
  HashNew hashNew_;
  uint8_t wrapAlg_;
};

// WithRSAOAEPWrapPublicKeyDER installs an rsaOAEPKeyWrapper and the key id.
// Checks in order: key id 0 "kekid is required"; empty DER "public key is
// empty"; a wrapper already configured "key wrapper already set"; the
// algorithm name (empty means "RSAES_OAEP_SHA_256"); the DER. A failed check
// leaves the configuration unchanged.
EncryptorOption WithRSAOAEPWrapPublicKeyDER(uint32_t kekID, Bytes publicKeyDER, std::string algo);

// WithRSAOAEPWrapPublicKey is WithRSAOAEPWrapPublicKeyDER for a key already
// parsed, so it is not parsed again; a null key is "public key is empty".
EncryptorOption WithRSAOAEPWrapPublicKey(uint32_t kekID, crypto::RsaPublicKey pub, std::string algo);

}  // namespace qarn::encrypt
