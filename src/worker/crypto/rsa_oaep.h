// RSAES-OAEP (RFC 8017) with one hash for both OAEP and MGF1 and an empty label.
#pragma once

#include <openssl/evp.h>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

// RsaOaepEncrypt encrypts `msg` under `pub` with `md` (SHA-256 or SHA-1) for
// OAEP and MGF1 and the secure random source. The ciphertext is as long as
// the modulus.
Result<Bytes> RsaOaepEncrypt(const RsaPublicKey& pub, const EVP_MD* md, ByteView msg);

// RsaOaepDecrypt reverses RsaOaepEncrypt. Any failure (wrong key, wrong hash,
// damaged ciphertext) is "rsa-oaep: decryption error", with no detail that
// would help a padding oracle.
Result<SecretBytes> RsaOaepDecrypt(const RsaPrivateKey& priv, const EVP_MD* md, ByteView ct);

}  // namespace qarn::crypto
