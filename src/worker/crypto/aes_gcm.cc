/*
 * Seals and opens whole messages in one call, with a fresh cipher context each time. Both
 * directions go through newGcmCtx, which checks the key, nonce and additional data and returns a
 * context that has already taken them in; the callers then process the text and deal with the tag.
 * The fetched cipher objects are the only state shared between calls.
 */
#include "worker/crypto/aes_gcm.h"

#include <climits>
#include <string>

#include "worker/crypto/ossl.h"

namespace qarn::crypto {
namespace {

// Picks the cipher by key length in bytes: 16 bytes are 128 bits and select k128, 32 bytes select
// k256.
Result<const EVP_CIPHER*> aesGcmCipher(size_t key_size) {
  // Fetched once per process; the implicit fetch objects are shared read-only.
  static const EVP_CIPHER* k128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* k192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static const EVP_CIPHER* k256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const EVP_CIPHER* c = nullptr;
  switch (key_size) {
    case 16: c = k128; break;
    case 24: c = k192; break;
    case 32: c = k256; break;
    default: return Fail("invalid aes key size " + std::to_string(key_size));
  }
  // The statics are set once, so a fetch that failed stays null and this error returns on every
  // later call with that key size.
  if (c == nullptr) return Fail(OpenSslError("aes-gcm is not available"));
  return c;
}

// The additional data has to be fed in here, because GCM takes all of it before the first byte of
// text.
Result<CipherCtxPtr> newGcmCtx(ByteView key, ByteView nonce, ByteView aad, bool encrypt) {
  auto cipher = aesGcmCipher(key.size());
  if (!cipher) return Fail(cipher.error());
  if (nonce.size() != kAesGcmNonceSize) return Fail("invalid aes-gcm nonce size");
  if (aad.size() > static_cast<size_t>(INT_MAX)) return Fail("aes-gcm input too large");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslError("out of memory"));
  // The default GCM IV length is 12 bytes, which is the only one used here.
  if (EVP_CipherInit_ex2(ctx.get(), *cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OpenSslError("aes-gcm init failed"));
  }
  int n = 0;
  // A null output pointer tells OpenSSL that the input is additional data and not text.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSslError("aes-gcm failed"));
  }
  return ctx;
}

}  // namespace

Result<SecretBytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  auto ctx = newGcmCtx(key, nonce, aad, false);
  if (!ctx) return Fail(ctx.error());
  if (sealed.size() < kAesGcmTagSize) return Fail("message authentication failed");
  // The check above keeps this from wrapping: 48 sealed bytes give 32 of ciphertext, and exactly
  // 16 give an empty text whose tag is still verified.
  size_t ct_len = sealed.size() - kAesGcmTagSize;
  if (ct_len > static_cast<size_t>(INT_MAX)) return Fail("aes-gcm input too large");
  // Copied because the control call below takes a non-const pointer, while `sealed` is read-only.
  Bytes tag(sealed.begin() + ct_len, sealed.end());
  SecretBytes plain{Bytes(ct_len)};
  int n = 0;
  if (ct_len > 0 && EVP_DecryptUpdate(ctx->get(), plain.data(), &n, sealed.data(), static_cast<int>(ct_len)) != 1) {
    return Fail(OpenSslError("aes-gcm failed"));
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return Fail(OpenSslError("aes-gcm failed"));
  }
  int fin = 0;
  // Until this returns 1, the bytes in `plain` are unauthenticated and must not be used.
  if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + n, &fin) != 1) {
    ERR_clear_error();
    return Fail("message authentication failed");  // `plain` is wiped on the way out
  }
  return plain;
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  auto ctx = newGcmCtx(key, nonce, aad, true);
  if (!ctx) return Fail(ctx.error());
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) return Fail("aes-gcm input too large");
  // Room for the text and the tag: 20 bytes of plaintext give 36 bytes, with the tag at offset 20.
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int n = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return Fail(OpenSslError("aes-gcm failed"));
  }
  int fin = 0;
  // The tag exists only after the final step, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx->get(), out.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Fail(OpenSslError("aes-gcm failed"));
  }
  return out;
}

}  // namespace qarn::crypto
