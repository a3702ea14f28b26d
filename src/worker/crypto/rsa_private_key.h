// RSA private keys from their DER encodings.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

// ParsePkcs1RsaPrivateKeyDer parses an RSAPrivateKey (PKCS#1) structure.
// Anything else, trailing bytes included, fails with "invalid pkcs1 private key".
Result<RsaPrivateKey> ParsePkcs1RsaPrivateKeyDer(ByteView der);

// ParsePkcs8PrivateKeyDer parses an unencrypted PrivateKeyInfo (PKCS#8) of any
// key type; it fails with "invalid pkcs8 private key" only when the bytes do
// not hold such a key. Callers decide what a key of another type means with
// IsRsaKey / AsRsaPrivateKey.
Result<PKey> ParsePkcs8PrivateKeyDer(ByteView der);

// IsRsaKey reports whether `key` is an RSA key (not RSA-PSS).
bool IsRsaKey(const EVP_PKEY* key);

}  // namespace qarn::crypto
