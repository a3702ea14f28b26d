#include "worker/crypto/rsa_oaep.h"

#include <openssl/rsa.h>

namespace qarn::crypto {
namespace {

// OaepCtx prepares a key context for OAEP in the given direction.
Result<PkeyCtxPtr> OaepCtx(EVP_PKEY* key, const EVP_MD* md, bool encrypt) {
  if (key == nullptr) return Fail("rsa-oaep: missing key");
  if (md == nullptr) return Fail("rsa-oaep: missing hash");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return Fail(OpenSslError("rsa-oaep: out of memory"));
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
    return Fail(OpenSslError("rsa-oaep: setup failed"));
  }
  return ctx;
}

}  // namespace

Result<Bytes> RsaOaepEncrypt(const RsaPublicKey& pub, const EVP_MD* md, ByteView msg) {
  auto ctx = OaepCtx(pub.pkey.get(), md, true);
  if (!ctx) return Fail(ctx.error());
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx->get(), nullptr, &len, msg.data(), msg.size()) != 1) {
    return Fail(OpenSslError("rsa-oaep: encryption failed"));
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx->get(), out.data(), &len, msg.data(), msg.size()) != 1) {
    return Fail(OpenSslError("rsa-oaep: message too long for rsa key size"));
  }
  out.resize(len);
  return out;
}

Result<SecretBytes> RsaOaepDecrypt(const RsaPrivateKey& priv, const EVP_MD* md, ByteView ct) {
  auto ctx = OaepCtx(priv.pkey.get(), md, false);
  if (!ctx) return Fail(ctx.error());
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx->get(), nullptr, &len, ct.data(), ct.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa-oaep: decryption error");
  }
  SecretBytes out{Bytes(len)};
  if (EVP_PKEY_decrypt(ctx->get(), out.data(), &len, ct.data(), ct.size()) != 1) {
    ERR_clear_error();
    return Fail("rsa-oaep: decryption error");
  }
  return SecretBytes(out.view().first(len));
}

}  // namespace qarn::crypto
