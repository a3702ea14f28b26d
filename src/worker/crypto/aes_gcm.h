// AES-GCM with a 12-byte nonce and a 16-byte tag; AES-128, -192 or -256 by
// the key's length.
#pragma once

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace qarn::crypto {

inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// AesGcmOpen authenticates and decrypts `sealed` (ciphertext followed by the
// tag). A key that is not 16, 24 or 32 bytes fails with "invalid aes key size
// N"; a nonce of another length with "invalid aes-gcm nonce size"; a sealed
// text that is too short or does not authenticate with "message
// authentication failed". The plaintext is returned as a secret, and nothing
// of it is handed out when authentication fails.
Result<SecretBytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// AesGcmSeal encrypts `plaintext` and returns ciphertext followed by the tag.
// Errors as for AesGcmOpen.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});

}  // namespace qarn::crypto
