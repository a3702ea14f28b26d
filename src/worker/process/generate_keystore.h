// The generate_keystore method: wrap a data key (the caller's, or a fresh
// random one that is never returned) under an RSA public key and record it
// in a keystore file under a key id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/bytes.h"
#include "worker/process/handler.h"
#include "worker/process/meta.h"

namespace qarn::worker {

// generateKeystoreEncryptionBody is the "encryption" section. Unlike the
// encode method's it has no "enabled" and no "salt".
struct generateKeystoreEncryptionBody {
  std::string WrapKeyPath;       // "wrap_key_path": PEM file of the wrapping key
  std::string WrapKey;           // "wrap_key": Base64 DER (PKCS#1 or PKIX); wins over the path
  std::optional<uint32_t> KeyID; // "key_id": 1 to 4294967295
  std::string DEK;               // "dek": optional Base64 of a 32-byte data key
};

// generateKeystoreRequestBody is the request body.
struct generateKeystoreRequestBody {
  std::string KeystorePath;                              // "keystore_path"
  std::optional<generateKeystoreEncryptionBody> Encryption;  // "encryption", required
};

// generateKeystoreResult is the response body, {"key_id":N}.
struct generateKeystoreResult {
  uint32_t KeyID = 0;
  std::string ToJson() const;
};

// generateKeystoreRequest is a validated request.
struct generateKeystoreRequest {
  std::string KeystorePath;
  generateKeystoreEncryptionBody Encryption;
};

// parseGenerateKeystoreRequestBody validates a request before anything is
// read or written. Checks, first failure wins: content type ("unsupported
// content_type"), empty body, body not a request record ("invalid request
// body"), "missing keystore_path", "missing encryption", key id absent or 0
// ("missing encryption.key_id"), neither key given, bad "wrap_key" Base64,
// bad "dek".
ipcResult<generateKeystoreRequest> parseGenerateKeystoreRequestBody(ByteView body,
                                                                                 std::string_view contentType);

// parseGenerateKeystoreForIPC runs parseGenerateKeystoreRequestBody with the
// request's content type.
ipcResult<generateKeystoreRequest> parseGenerateKeystoreForIPC(ByteView body, const meta& request);

// handleGenerateKeystore loads the wrapping key, builds an encryptor and has
// it write the wrapped data key into the keystore, returning the key id.
// A keystore that fails to write (corrupt, unwritable, wrapping failure) is
// APP.KEYSTORE_WRITE_FAILED and is left as it was.
ipcResult<uint32_t> handleGenerateKeystore(const std::string& keystorePath,
                                                        const generateKeystoreEncryptionBody& encryption);

// generateKeystoreHandler is the method table entry.
handlerResult generateKeystoreHandler(const meta& request, ByteView body);

}  // namespace qarn::worker
