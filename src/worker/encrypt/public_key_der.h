// RSA public keys given as DER, in either PKCS#1 or PKIX form.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::encrypt {

// parseRSAPublicKeyDER accepts a PKCS#1 RSAPublicKey, else a PKIX
// SubjectPublicKeyInfo; the PKIX parser's error is returned ("invalid pkix
// public key", or "public key is not rsa" for another key type).
Result<crypto::RsaPublicKey> parseRSAPublicKeyDER(ByteView der);

// parseRSAPublicKeyPKIXDER accepts only a PKIX SubjectPublicKeyInfo holding an
// RSA key; errors as for parseRSAPublicKeyDER.
Result<crypto::RsaPublicKey> parseRSAPublicKeyPKIXDER(ByteView der);

// parseRSAPublicKeyDERToPKIXDER reads PKCS#1 or PKIX DER and returns the key
// re-encoded as PKIX DER. Unreadable input: "invalid public key der"; a key
// of another type: "public key is not rsa".
Result<Bytes> parseRSAPublicKeyDERToPKIXDER(ByteView der);

}  // namespace qarn::encrypt
