// Key material of the signer configuration file: the AES key that protects
// encrypted private keys, their decryption, and the private key itself.
//
// The encryption key comes from the deployment, never from the program:
//   1. VEXA_SIGNER_ENCRYPTION_KEY, when set and not empty: standard Base64 of
//      the key (16, 24 or 32 bytes select AES-128/192/256);
//   2. otherwise the default key, read from the file named by
//      VEXA_SIGNER_ENCRYPTION_KEY_FILE: standard Base64 of a 32-byte key,
//      surrounding whitespace ignored.
// With neither set, key lookups fail with "signer encryption key is not
// configured". Both are read on every call.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::sign {

inline constexpr const char* kEncryptionKeyEnv = "VEXA_SIGNER_ENCRYPTION_KEY";
inline constexpr const char* kEncryptionKeyFileEnv = "VEXA_SIGNER_ENCRYPTION_KEY_FILE";

// GetEncryptionKey returns the signer encryption key. A variable that is not
// Base64 fails with the Base64 error (the default key is then not tried); a
// key file that cannot be read fails with the read error, and one that does
// not hold 32 bytes with "invalid signer encryption key file".
Result<SecretBytes> GetEncryptionKey();

// DecryptString opens Base64(nonce[12] ‖ AES-GCM ciphertext ‖ tag[16]) under
// GetEncryptionKey() with no additional data. Fails with the Base64 error,
// "invalid encrypted data" for fewer than 12 bytes, the key's error, or
// "message authentication failed". The plain text is returned as a secret.
Result<SecretBytes> DecryptString(std::string_view text);

// EncryptString seals `text` in the form DecryptString opens, under `key`
// (16, 24 or 32 bytes) with a fresh random nonce. Fails with the random
// source's or the cipher's error ("invalid aes key size N").
Result<std::string> EncryptString(ByteView key, std::string_view text);

// ParseRSAPrivateKey decodes standard Base64 of a DER private key, PKCS#1 or
// PKCS#8. Fails with the Base64 error, "key is not RSA private key" for a
// PKCS#8 key of another type, or "invalid PKCS#1 or PKCS#8 format". The DER
// bytes are wiped before returning.
Result<crypto::RsaPrivateKey> ParseRSAPrivateKey(std::string_view text);

}  // namespace qarn::sign
