/*
 * Loads the fixture keys and provides encoding, hashing and verification through plain OpenSSL
 * calls. Keys are read on first use and kept for the rest of the process, so callers only borrow
 * them. Setup problems such as a missing key file throw, while a signature that does not verify is
 * an ordinary false.
 */
#include "sign_test_support.h"

#include <cstdlib>
#include <stdexcept>

#include "support/testutil.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace qarn::sign::testing {
namespace {

// loadKey reads a checked-in test key; generating 2048-bit keys in every
// test process would dominate the run time.
crypto::PKey loadKey(const char* name) {
  std::string path = std::string(QARN_SIGN_TESTDATA) + "/" + name;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // Freed before the check so that both paths release it; BIO_free accepts null.
  BIO_free(bio);
  if (k == nullptr) throw std::runtime_error("cannot load test key " + path);
  return crypto::AdoptPKey(k);
}

}  // namespace

const crypto::RsaPrivateKey& RsaKey() {
  // Initialized once, even with several threads. If loading throws, the next call tries again.
  static const crypto::RsaPrivateKey key{loadKey("rsa_a.pem")};
  return key;
}

const crypto::RsaPrivateKey& OtherRsaKey() {
  static const crypto::RsaPrivateKey key{loadKey("rsa_b.pem")};
  return key;
}

EVP_PKEY* EcKey() {
  static const crypto::PKey key = loadKey("ec_p256.pem");
  // The static keeps ownership, so callers must not free this pointer.
  return key.get();
}

Bytes EncodePrivateKey(EVP_PKEY* key, const char* format, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, format, structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  // With data null on entry, OpenSSL allocates the buffer itself, which is why it is copied and
  // released with OPENSSL_free below.
  bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("key encoding failed");
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

Bytes Sha256Of(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return out;
}

bool VerifiesOver(EVP_PKEY* key, ByteView message, ByteView sig) {
  Bytes digest = Sha256Of(message);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  // A failed verification leaves entries in the thread's OpenSSL error queue, where later code
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // had_ tells an unset variable from one set to an empty string. The value is copied before
  // SetEnv, which may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  qarn::testing::SetEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  qarn::testing::SetEnv(name_, had_ ? old_.c_str() : nullptr);
}

}  // namespace qarn::sign::testing
