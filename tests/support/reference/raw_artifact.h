// An artifact opener written against OpenSSL alone (RSA-OAEP SHA-256,
// HKDF-SHA-256 nonces, ChaCha20-Poly1305), so sealed output is checked
// without the library that wrote it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace qarn::testing {

// RawHkdfNonce derives the nonce of unit `index` (0 is the sealed header).
Bytes RawHkdfNonce(ByteView dek, ByteView salt, uint32_t index);

// RsaOaepSha256Decrypt unwraps a wrapped data key; nullopt when it fails.
std::optional<Bytes> RsaOaepSha256Decrypt(EVP_PKEY* key, ByteView ct);

// RawOpened is an artifact taken apart by RawOpenArtifact.
struct RawOpened {
  uint32_t keyID = 0;
  uint8_t wrapAlg = 0;
  Bytes wrappedCt;  // the RSA-OAEP ciphertext of the data key
  Bytes dek;
  uint32_t chunkSize = 0;
  size_t records = 0;
  Bytes plaintext;
};

// RawOpenArtifact walks the layout by offsets. Any deviation from it, a tag
// that fails or bytes after the last record make it fail the current test
// and return nullopt.
std::optional<RawOpened> RawOpenArtifact(EVP_PKEY* kek, ByteView salt, ByteView artifact);

}  // namespace qarn::testing
