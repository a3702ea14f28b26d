/*
 * Converts public keys between DER and OpenSSL key objects. Both parsers bound the length, decode,
 * and then require that the whole input was consumed. The encoder takes a key of whatever type
 * OpenSSL can encode.
 */
#include "crypto/rsa_public_key.h"

#include <openssl/x509.h>

#include <climits>

namespace qarn::crypto {

Result<RsaPublicKey> ParseRsaPublicKeyPkcs1Der(ByteView der) {
  if (der.empty() || der.size() > INT_MAX) return Fail("invalid pkcs1 public key");
  const unsigned char* p = der.data();
  PKey key = AdoptPKey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  // A failed decode leaves entries in OpenSSL's error queue that a later, unrelated call could
  // report as its own.
  ERR_clear_error();
  // The decoder moves p past what it read, so trailing bytes leave p short of the end.
  if (!key || p != der.data() + der.size()) return Fail("invalid pkcs1 public key");
  return RsaPublicKey{std::move(key)};
}

Result<RsaPublicKey> ParsePkixRsaPublicKeyDer(ByteView der) {
  if (der.empty() || der.size() > INT_MAX) return Fail("invalid pkix public key");
  const unsigned char* p = der.data();
  PKey key = AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || p != der.data() + der.size()) return Fail("invalid pkix public key");
  // This encoding names its algorithm, so a well-formed EC key, for example, gets this far.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Fail("public key is not rsa");
  return RsaPublicKey{std::move(key)};
}

Result<Bytes> MarshalPkixPublicKeyDer(const EVP_PKEY* key) {
  if (key == nullptr) return Fail("missing public key");
  // With a null output the call only returns the length. The second call advances p, not out.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return Fail(OpenSslError("cannot encode public key"));
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return Fail(OpenSslError("cannot encode public key"));
  return out;
}

}  // namespace qarn::crypto
