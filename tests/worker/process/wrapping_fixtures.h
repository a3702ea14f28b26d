// Wrapping keys on disk and in request form for the encode and
// generate_keystore tests.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "worker/crypto/ossl.h"
#include "support/reference/raw_artifact.h"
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

// The artifact opener that talks to OpenSSL directly.
using qarn::testing::RawOpenArtifact;
using qarn::testing::RawOpened;
using qarn::testing::RsaOaepSha256Decrypt;

}  // namespace qarn::worker::testing
