/*
 * Prepares the RSA public key and the optional data key for wrapping, and reports failures as IPC
 * errors. Key bytes from the request or from a PEM file are first brought to PKIX DER. That DER
 * then becomes encryptor options, using either the stock OAEP wrapper or one bound to the caller's
 * data key.
 */
#include "worker/wrapping_key.h"

#include <memory>
#include <utility>

#include "common/base64.h"
#include "encrypt/encryptor.h"
#include "encrypt/key_wrapper.h"
#include "encrypt/rsa_oaep_key_wrapper.h"
#include "platform/file.h"
#include "worker/ipc_errors.h"
#include "worker/public_keys.h"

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
  // Wrapped before the length check, so a key of the wrong size is held the same way as a good
  // one.
  SecretBytes dek(std::move(*decoded));
  if (dek.size() != encrypt::kDEKSize) return Reject(ipc::kInvalidEncryptionDEK);
  return dek;
}

ipcResult<Bytes> loadWrappingKeyPKIXDER(const std::string& wrapKey, const std::string& wrapKeyPath) {
  Result<Bytes> pkix;
  if (!wrapKey.empty()) {
    auto der = DecodeBase64(wrapKey);
    if (!der) return Reject(ipc::kInvalidWrapKey);
    pkix = parseRSAPublicKeyDERToPKIXDER(*der);
  } else {
    auto pem = platform::ReadFile(wrapKeyPath);
    if (!pem) return Reject(ipc::kEncryptionKeyReadFailed);
    pkix = parseRSAPublicKeyToPKIXDER(*pem);
  }
  if (!pkix) return Reject(ipc::kInvalidEncryptionKey);
  return std::move(*pkix);
}

ipcResult<std::vector<encrypt::EncryptorOption>> wrappingOptions(uint32_t keyID, Bytes pkixDER,
                                                                               std::string_view dekBase64) {
  std::vector<encrypt::EncryptorOption> opts;
  if (dekBase64.empty()) {
    // The DER is handed on without being parsed here, unlike on the path below.
    opts.push_back(encrypt::WithRSAOAEPWrapPublicKeyDER(keyID, std::move(pkixDER), kWrapAlgoName));
    return opts;
  }
  // Decoded before the public key is parsed, so when both are bad the error names the data key.
  auto dek = decodeDEK(dekBase64);
  if (!dek) return Reject(dek.error());
  auto pub = parseRSAPublicKeyPKIXDER(pkixDER);
  if (!pub) return Reject(ipc::kInvalidEncryptionKey);
  auto alg = rsaOAEPWrapAlgAndHashNew(kWrapAlgoName);
  if (!alg) return Reject(ipc::kInvalidEncryptionKey);
  // The stock option carries the key id itself; a custom wrapper is installed without one, so the
  // id needs its own option.
  opts.push_back(encrypt::WithWrapKeyID(keyID));
  opts.push_back(encrypt::WithKeyWrapper(
      std::make_shared<rsaOAEPFixedDEKKeyWrapper>(std::move(*pub), alg->hashNew, alg->wrapAlg, dek->view())));
  return opts;
}

}  // namespace qarn::worker
