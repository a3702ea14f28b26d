/*
 * Creates RSA key pairs and writes either half as PEM text. Both encoders write into an in-memory
 * BIO, view its contents through BioContents and copy them out before the BIO is freed.
 */
#include "worker/crypto/rsa_keygen.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace qarn::crypto {
namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The returned view borrows the BIO's own buffer, so it is valid only while the BIO lives and is
// not written to.
ByteView BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n));
}

}  // namespace

Result<RsaPrivateKey> GenerateRsaKey(int bits) {
  if (bits != 2048 && bits != 3072 && bits != 4096) return Fail("unsupported rsa key size");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // These calls report failure with zero or a negative number, hence `<= 0` and not a test for
  // zero.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    return Fail(OpenSslError("rsa key generation failed"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0 || key == nullptr) {
    EVP_PKEY_free(key);
    return Fail(OpenSslError("rsa key generation failed"));
  }
  // The shared pointer takes over the only reference, so the key must not be freed here.
  return RsaPrivateKey{AdoptPKey(key)};
}

Result<SecretBytes> EncodePkcs8PrivateKeyPem(const RsaPrivateKey& key) {
  // A secure memory BIO: its buffer is cleansed on every growth and when the
  // BIO is freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // No cipher or passphrase is passed, so the PEM holds the private key unencrypted; that is why
  // it goes out as SecretBytes.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSslError("private key encoding failed"));
  }
  ByteView text = BioContents(bio.get());
  if (text.empty()) return Fail("private key encoding failed");
  return SecretBytes(text);
}

Result<std::string> EncodePkixPublicKeyPem(const EVP_PKEY* key) {
  // An ordinary memory BIO is enough, since a public key is not secret.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    return Fail(OpenSslError("public key encoding failed"));
  }
  ByteView text = BioContents(bio.get());
  if (text.empty()) return Fail("public key encoding failed");
  return std::string(AsChars(text));
}

}  // namespace qarn::crypto
