// RSASSA-PKCS1-v1_5 with SHA-256 over a digest computed by the caller.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

// SignPkcs1v15Sha256Digest signs a 32-byte SHA-256 digest: the digest is
// wrapped in its DigestInfo and signed as is, not hashed again, so the
// signature is deterministic for a key and digest. The signature has the
// modulus' length. A digest of another length fails with "invalid sha-256
// digest length"; an OpenSSL failure returns its error text.
Result<Bytes> SignPkcs1v15Sha256Digest(const RsaPrivateKey& key, ByteView digest);

// VerifyPkcs1v15Sha256Digest checks `signature` over a SHA-256 digest with the
// public half of `key` (a public or private RSA key). Fails with
// "rsa verification error" when the signature does not match.
Status VerifyPkcs1v15Sha256Digest(EVP_PKEY* key, ByteView digest, ByteView signature);

}  // namespace qarn::crypto
