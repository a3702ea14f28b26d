// RSA public keys in DER: PKCS#1 RSAPublicKey and PKIX SubjectPublicKeyInfo.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

// ParseRsaPublicKeyPkcs1Der parses a PKCS#1 RSAPublicKey; anything else,
// including trailing bytes, fails with "invalid pkcs1 public key".
Result<RsaPublicKey> ParseRsaPublicKeyPkcs1Der(ByteView der);

// ParsePkixRsaPublicKeyDer parses a SubjectPublicKeyInfo. Malformed input
// (or trailing bytes) fails with "invalid pkix public key"; a well-formed key
// of another type fails with "public key is not rsa".
Result<RsaPublicKey> ParsePkixRsaPublicKeyDer(ByteView der);

// MarshalPkixPublicKeyDer encodes the public half of `key` as a
// SubjectPublicKeyInfo. A private key is accepted; only its public part is
// written.
Result<Bytes> MarshalPkixPublicKeyDer(const EVP_PKEY* key);

}  // namespace qarn::crypto
