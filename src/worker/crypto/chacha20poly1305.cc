/*
 * Seals and opens many messages under one key with a single cipher context. New installs the key;
 * after that SealTo and OpenTo each run Init, Aad, Update and the tag step on `ctx_`, in that
 * order. Seal and Open allocate the result and delegate to them. The caller supplies the nonce,
 * and nothing here notices a repeated one, although ChaCha20-Poly1305 requires a new nonce for
 * each message sealed under a key.
 */
#include "worker/crypto/chacha20poly1305.h"

#include <algorithm>
#include <climits>

#include "common/secret.h"

namespace qarn::crypto {
namespace {

const EVP_CIPHER* Cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// EVP update calls take an int length; larger inputs go through in slices.
constexpr size_t kMaxSlice = size_t{1} << 30;

}  // namespace

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(ByteView key) {
  if (key.size() != kKeySize) return Fail("chacha20poly1305: bad key length");
  if (Cipher() == nullptr) return Fail(OpenSslError("chacha20poly1305: cipher unavailable"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Only the key is set here; the nonce is left null, and the direction is provisional because
  // Init sets both for each message.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), Cipher(), key.data(), nullptr, 1, nullptr) != 1) {
    return Fail(OpenSslError("chacha20poly1305: init failed"));
  }
  return ChaCha20Poly1305(std::move(ctx));
}

// Starts a new message, which also discards whatever an earlier call that failed midway left in
// the context.
Status ChaCha20Poly1305::Init(ByteView nonce, bool encrypt) {
  if (nonce.size() != kNonceSize) return Fail("chacha20poly1305: bad nonce length");
  // Only the nonce (and direction) changes; the key stays installed.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OpenSslError("chacha20poly1305: init failed"));
  }
  return {};
}

Status ChaCha20Poly1305::Aad(ByteView aad) {
  while (!aad.empty()) {
    // A slice is at most 2^30 bytes, which fits an int: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    size_t n = std::min(aad.size(), kMaxSlice);
    int outl = 0;
    if (EVP_CipherUpdate(ctx_.get(), nullptr, &outl, aad.data(), static_cast<int>(n)) != 1) {
      return Fail(OpenSslError("chacha20poly1305: aad failed"));
    }
    aad = aad.subspan(n);
  }
  return {};
}

// `out` carries no length, so callers must have checked that it has room for in.size() bytes.
Status ChaCha20Poly1305::Update(ByteView in, uint8_t* out) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kMaxSlice);
    int outl = 0;
    // A stream cipher holds nothing back, so each slice must yield as many bytes as it took; `out`
    // advances on that basis.
    if (EVP_CipherUpdate(ctx_.get(), out, &outl, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outl) != n) {
      return Fail(OpenSslError("chacha20poly1305: update failed"));
    }
    in = in.subspan(n);
    out += n;
  }
  return {};
}

Status ChaCha20Poly1305::SealTo(ByteView nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out) {
  if (out.size() != plaintext.size() + kTagSize) return Fail("chacha20poly1305: bad output length");
  if (auto s = Init(nonce, true); !s) return s;
  if (auto s = Aad(aad); !s) return s;
  if (auto s = Update(plaintext, out.data()); !s) return s;
  int outl = 0;
  // The tag directly follows the ciphertext: for 100 bytes of plaintext it fills offsets 100 to
  // 115.
  uint8_t* tag = out.data() + plaintext.size();
  if (EVP_CipherFinal_ex(ctx_.get(), tag, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    return Fail(OpenSslError("chacha20poly1305: seal failed"));
  }
  return {};
}

Result<Bytes> ChaCha20Poly1305::Seal(ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  if (auto s = SealTo(nonce, aad, plaintext, out); !s) return Fail(s.error());
  return out;
}

Status ChaCha20Poly1305::OpenTo(ByteView nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return Fail("chacha20poly1305: message authentication failed");
  const size_t n = sealed.size() - kTagSize;
  if (out.size() != n) return Fail("chacha20poly1305: bad output length");
  if (auto s = Init(nonce, false); !s) return s;
  if (auto s = Aad(aad); !s) return s;
  if (auto s = Update(sealed.first(n), out.data()); !s) {
    Wipe(out.data(), out.size());
    return s;
  }
  uint8_t tag[kTagSize];
  // A local copy, as the control call wants a non-const pointer.
  std::copy_n(sealed.data() + n, kTagSize, tag);
  int outl = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), out.data() + n, &outl) != 1) {
    // Update has already written decrypted bytes to `out` by the time the tag is compared, so they
    // have to be erased here.
    Wipe(out.data(), out.size());
    ERR_clear_error();
    return Fail("chacha20poly1305: message authentication failed");
  }
  return {};
}

Result<Bytes> ChaCha20Poly1305::Open(ByteView nonce, ByteView aad, ByteView sealed) {
  // OpenTo makes the same check, but the subtraction below comes first and would wrap for a
  // shorter input.
  if (sealed.size() < kTagSize) return Fail("chacha20poly1305: message authentication failed");
  Bytes out(sealed.size() - kTagSize);
  if (auto s = OpenTo(nonce, aad, sealed, out); !s) return Fail(s.error());
  return out;
}

}  // namespace qarn::crypto
