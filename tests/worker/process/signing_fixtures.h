// Key files and signature checks for the signing methods' tests. Keys come
// from the signing tests' fixtures; signed output is checked byte by byte and
// with OpenSSL directly, never with the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "worker/crypto/ossl.h"
#include "support/testutil.h"

namespace qarn::worker::testing {

// PemText wraps DER bytes in a PEM block with any label.
std::string PemText(std::string_view label, ByteView der);

// KeyFiles are key files written into a TempDir.
struct KeyFiles {
  std::string pkcs1;       // RsaKey(), "RSA PRIVATE KEY"
  std::string pkcs8;       // RsaKey(), "PRIVATE KEY", with text in front
  std::string wrongLabel;  // RsaKey() PKCS#1 DER under "CERTIFICATE"
  std::string other;       // OtherRsaKey(), PKCS#1
  std::string ec;          // P-256 key, PKCS#8
  std::string notPem;      // text without a PEM block
  std::string garbage;     // a PEM block of bytes that are no key
  std::string missing;     // a path that does not exist
};
KeyFiles WriteKeyFiles(const qarn::testing::TempDir& dir);

// ValidCertificateBlock is a small block ending in the certificate magic.
Bytes ValidCertificateBlock();

// IsSignedBy checks `out`, the signed form of `payload` (data without its own
// length prefix): the prefix, the payload, a block with the given certificate
// block, extra-config JSON and key id laid out exactly, and an RSA PKCS#1
// v1.5 SHA-256 signature by `key` over SHA-256(payload ‖ certificate part ‖
// extra JSON).
::testing::AssertionResult IsSignedBy(EVP_PKEY* key, ByteView out, ByteView payload, ByteView cert,
                                      std::string_view extraJson, uint64_t keyID);

// BlockOf returns the trailing sign block of `signedData` as IsSignedBy lays
// it out (its stored total length, read from the end).
Bytes BlockOf(ByteView signedData);

}  // namespace qarn::worker::testing
