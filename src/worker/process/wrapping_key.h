// The wrapping half shared by the encode and generate_keystore methods: the
// RSA public key a data key is wrapped under, and the encryptor options that
// install it, with a fresh random data key or the caller's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "common/bytes.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"
#include "worker/encrypt/encryptor_config.h"
#include "worker/json/decode.h"
#include "worker/json/value.h"
#include "worker/process/meta.h"

namespace qarn::worker {

// decodeWrappingSection decodes an "encryption" object into an optional
// section with the request body rules: null leaves it absent, and a section
// given twice merges into the first. Every section has wrap_key_path,
// wrap_key, key_id and dek; one with `Enabled` and `Salt` members (encode's)
// takes "enabled" and "salt" too.
template <typename Section>
Status decodeWrappingSection(const json::Value& v, std::optional<Section>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!*out) out->emplace();
  Section& e = **out;
  std::vector<json::Field> fields{
      json::Bind("wrap_key_path", &e.WrapKeyPath),
      json::Bind("wrap_key", &e.WrapKey),
      json::Bind("key_id", &e.KeyID),
      json::Bind("dek", &e.DEK),
  };
  if constexpr (requires { e.Enabled; e.Salt; }) {
    fields.push_back(json::Bind("enabled", &e.Enabled));
    fields.push_back(json::Bind("salt", &e.Salt));
  }
  return json::DecodeObject(v, fields);
}

// isValidBase64 reports whether `text` is standard padded Base64 (line
// breaks skipped), the encoding of every binary value in a request body.
bool isValidBase64(std::string_view text);

// decodeDEK decodes a caller-supplied data key: Base64 of exactly 32 bytes.
// Anything else fails with "invalid encryption.dek".
ipcResult<SecretBytes> decodeDEK(std::string_view base64);

// loadWrappingKey returns the wrapping key, parsed once: from
// `wrapKey` (Base64 of PKCS#1 or PKIX DER) when it is not empty, and then
// `wrapKeyPath` is never read; otherwise from the PEM file at `wrapKeyPath`.
// Errors: bad Base64 "invalid encryption.wrap_key"; an unreadable file
// APP.KEY_READ_FAILED "failed to read encryption key"; a key that is not a
// usable RSA public key "invalid encryption key".
ipcResult<crypto::RsaPublicKey> loadWrappingKey(const std::string& wrapKey, const std::string& wrapKeyPath);

// wrappingOptions returns the encryptor options that wrap data keys with
// RSA-OAEP SHA-256 under `key` and record them under `keyID`. Without a
// `dekBase64` every encryption draws a fresh random key; with one, that key
// is used ("invalid encryption.dek" when it is not 32 bytes of Base64,
// "invalid encryption key" when the key cannot be used). Key id checks are
// left to the encryptor.
ipcResult<std::vector<encrypt::EncryptorOption>> wrappingOptions(uint32_t keyID, crypto::RsaPublicKey key,
                                                                 std::string_view dekBase64);

}  // namespace qarn::worker
