// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext.
#pragma once

#include <cstddef>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

class ChaCha20Poly1305 {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // New keys a cipher context once; a key that is not 32 bytes fails with
  // "chacha20poly1305: bad key length". The context keeps its own copy of the
  // key and cleanses it when the object goes away.
  static Result<ChaCha20Poly1305> New(ByteView key);

  // SealTo encrypts `plaintext` into `out`, which must be exactly
  // plaintext.size() + 16 bytes: ciphertext first, then the tag. `out` may be
  // the same memory as `plaintext` (in-place) but must not overlap it otherwise.
  // On failure `out` holds no usable data.
  Status SealTo(ByteView nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out);
  Result<Bytes> Seal(ByteView nonce, ByteView aad, ByteView plaintext);

  // OpenTo authenticates and decrypts `sealed` (ciphertext || tag) into `out`,
  // which must be exactly sealed.size() - 16 bytes. When the tag does not
  // verify, `out` is wiped and "chacha20poly1305: message authentication
  // failed" is returned, so unauthenticated plaintext never escapes.
  Status OpenTo(ByteView nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out);
  Result<Bytes> Open(ByteView nonce, ByteView aad, ByteView sealed);

  // Not thread-safe: one object per thread. Re-keying never happens; every
  // call only installs its nonce, so chunk after chunk reuses one context.
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept = default;

 private:
  explicit ChaCha20Poly1305(CipherCtxPtr ctx) : ctx_(std::move(ctx)) {}
  Status Init(ByteView nonce, bool encrypt);
  Status Update(ByteView in, uint8_t* out);
  Status Aad(ByteView aad);

  CipherCtxPtr ctx_;
};

}  // namespace qarn::crypto
