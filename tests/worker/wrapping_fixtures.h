// Wrapping keys on disk and in request form for the encode and
// generate_keystore tests, and an artifact opener that uses OpenSSL directly
// so sealed output is checked without the library that wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "crypto/ossl.h"
#include "support/testutil.h"

namespace qarn::worker::testing {

// WrapKeys are the public halves of the signing fixtures' keys. Files hold
// PEM; the *B64 members are Base64 of DER as "wrap_key" takes it.
struct WrapKeys {
  std::string pkcs1Pem;   // RsaKey(), PKCS#1 under "RSA PUBLIC KEY"
  std::string pkixPem;    // RsaKey(), PKIX under "PUBLIC KEY", with text in front
  std::string oddLabel;   // RsaKey(), PKIX under "SOMETHING ELSE"
  std::string ecPem;      // a P-256 public key, PKIX
  std::string notPem;     // text without a PEM block
  std::string missing;    // a path that does not exist
  std::string pkcs1B64;   // RsaKey(), PKCS#1
  std::string pkixB64;    // RsaKey(), PKIX
  std::string ecB64;      // the P-256 key, PKIX
};
WrapKeys WriteWrapKeys(const qarn::testing::TempDir& dir);

// PkixDerOf and Pkcs1DerOf encode the public half of `key`.
Bytes PkixDerOf(EVP_PKEY* key);
Bytes Pkcs1DerOf(EVP_PKEY* key);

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

// RawOpenArtifact opens an artifact with OpenSSL calls only (RSA-OAEP
// SHA-256, HKDF-SHA-256 nonces, ChaCha20-Poly1305). Any deviation from the
// layout, a tag that fails or bytes after the last record make it fail the
// current test and return nullopt.
std::optional<RawOpened> RawOpenArtifact(EVP_PKEY* kek, ByteView salt, ByteView artifact);

}  // namespace qarn::worker::testing
