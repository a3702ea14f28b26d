#include "worker/crypto/rsa_sign.h"

#include <openssl/rsa.h>

#include "worker/crypto/sha256.h"

namespace qarn::crypto {
namespace {

constexpr size_t kSha256Size = 32;

// newPkcs1Sha256Ctx prepares a sign or verify context for PKCS#1 v1.5 padding
// with a SHA-256 DigestInfo.
Result<PkeyCtxPtr> newPkcs1Sha256Ctx(EVP_PKEY* key, bool sign) {
  if (key == nullptr) return Fail("missing rsa key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return Fail(OpenSslError("rsa context failed"));
  int ok = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), Sha256Md()) != 1) {
    return Fail(OpenSslError("rsa context failed"));
  }
  return ctx;
}

}  // namespace

Result<Bytes> SignPkcs1v15Sha256Digest(const RsaPrivateKey& key, ByteView digest) {
  if (digest.size() != kSha256Size) return Fail("invalid sha-256 digest length");
  auto ctx = newPkcs1Sha256Ctx(key.pkey.get(), true);
  if (!ctx) return Fail(ctx.error());
  size_t len = 0;
  if (EVP_PKEY_sign(ctx->get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return Fail(OpenSslError("rsa signing failed"));
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx->get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return Fail(OpenSslError("rsa signing failed"));
  }
  sig.resize(len);
  return sig;
}

Status VerifyPkcs1v15Sha256Digest(EVP_PKEY* key, ByteView digest, ByteView signature) {
  if (digest.size() != kSha256Size) return Fail("invalid sha-256 digest length");
  auto ctx = newPkcs1Sha256Ctx(key, false);
  if (!ctx) return Fail(ctx.error());
  int ok = EVP_PKEY_verify(ctx->get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  if (ok != 1) return Fail("rsa verification error");
  return {};
}

}  // namespace qarn::crypto
