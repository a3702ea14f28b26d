/*
 * Prepares what the encryptor needs to wrap data keys with RSA. A public key is loaded from inline
 * Base64 or from a PEM file, and is then turned into encryptor options along one of two paths:
 * with no caller key the encryptor is given just the public key, otherwise a wrapper bound to the
 * caller's decoded key is installed. Failures come back as the request errors of the field at
 * fault.
 */
#include "worker/process/wrapping_key.h"

#include <memory>
#include <utility>

#include "common/base64.h"
#include "worker/encrypt/encryptor.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"
#include "worker/process/ipc_errors.h"
#include "worker/process/public_keys.h"

namespace qarn::worker {

namespace {
constexpr char kWrapAlgoName[] = "RSAES_OAEP_SHA_256";
}  // namespace

bool isValidBase64(std::string_view text) {
  auto decoded = DecodeBase64(text);
  if (!decoded) return false;
  Wipe(*decoded);  // the text may be a data key
  return true;
}

ipcResult<SecretBytes> decodeDEK(std::string_view base64) {
  auto decoded = DecodeBase64(base64);
  if (!decoded) return Reject(ipc::kInvalidEncryptionDEK);
  // SecretBytes takes the bytes over before the length check, so a key of the wrong length is held
  // by it too.
  SecretBytes dek(std::move(*decoded));
  if (dek.size() != encrypt::kDEKSize) return Reject(ipc::kInvalidEncryptionDEK);
  return dek;
}

ipcResult<crypto::RsaPublicKey> loadWrappingKey(const std::string& wrapKey, const std::string& wrapKeyPath) {
  Result<crypto::RsaPublicKey> key;
  if (!wrapKey.empty()) {
    auto der = DecodeBase64(wrapKey);
    if (!der) return Reject(ipc::kInvalidWrapKey);
    key = encrypt::parseRSAPublicKeyDER(*der);
  } else {
    auto pem = platform::ReadFile(wrapKeyPath);
    if (!pem) return Reject(ipc::kEncryptionKeyReadFailed);
    key = parseRSAPublicKeyPEM(*pem);
  }
  // Both sources meet here: a key that does not parse gives the same error from DER or PEM, while
  // bad Base64 and an unreadable file have errors of their own above.
  if (!key) return Reject(ipc::kInvalidEncryptionKey);
  return std::move(*key);
}

ipcResult<std::vector<encrypt::EncryptorOption>> wrappingOptions(uint32_t keyID, crypto::RsaPublicKey key,
                                                                 std::string_view dekBase64) {
  std::vector<encrypt::EncryptorOption> opts;
  if (dekBase64.empty()) {
    opts.push_back(encrypt::WithRSAOAEPWrapPublicKey(keyID, std::move(key), kWrapAlgoName));
    return opts;
  }
  auto dek = decodeDEK(dekBase64);
  if (!dek) return Reject(dek.error());
  // Checked after the data key, so when both are bad the caller hears about the dek first.
  if (!key.pkey) return Reject(ipc::kInvalidEncryptionKey);
  auto alg = rsaOAEPWrapAlgAndHashNew(kWrapAlgoName);
  if (!alg) return Reject(ipc::kInvalidEncryptionKey);
  opts.push_back(encrypt::WithWrapKeyID(keyID));
  opts.push_back(encrypt::WithKeyWrapper(
      std::make_shared<rsaOAEPFixedDEKKeyWrapper>(std::move(key), alg->hashNew, alg->wrapAlg, dek->view())));
  return opts;
}

}  // namespace qarn::worker
