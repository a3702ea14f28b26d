// The wrapping half shared by the encode and generate_keystore methods: the
// RSA public key a data key is wrapped under, and the encryptor options that
// install it, with a fresh random data key or the caller's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/bytes.h"
#include "common/secret.h"
#include "encrypt/encryptor_config.h"
#include "worker/meta.h"

namespace qarn::worker {

// isValidBase64 reports whether `text` is standard padded Base64 (line
// breaks skipped), the encoding of every binary value in a request body.
bool isValidBase64(std::string_view text);

// decodeDEK decodes a caller-supplied data key: Base64 of exactly 32 bytes.
// Anything else fails with "invalid encryption.dek".
tl::expected<SecretBytes, IPCError> decodeDEK(std::string_view base64);

// loadWrappingKeyPKIXDER returns the wrapping key as PKIX DER: from
// `wrapKey` (Base64 of PKCS#1 or PKIX DER) when it is not empty, and then
// `wrapKeyPath` is never read; otherwise from the PEM file at `wrapKeyPath`.
// Errors: bad Base64 "invalid encryption.wrap_key"; an unreadable file
// APP.KEY_READ_FAILED "failed to read encryption key"; a key that is not a
// usable RSA public key "invalid encryption key".
tl::expected<Bytes, IPCError> loadWrappingKeyPKIXDER(const std::string& wrapKey, const std::string& wrapKeyPath);

// wrappingOptions returns the encryptor options that wrap data keys with
// RSA-OAEP SHA-256 under `pkixDER` and record them under `keyID`. Without a
// `dekBase64` every encryption draws a fresh random key; with one, that key
// is used ("invalid encryption.dek" when it is not 32 bytes of Base64,
// "invalid encryption key" when the key cannot be used). Key id checks are
// left to the encryptor.
tl::expected<std::vector<encrypt::EncryptorOption>, IPCError> wrappingOptions(uint32_t keyID, Bytes pkixDER,
                                                                               std::string_view dekBase64);

}  // namespace qarn::worker
