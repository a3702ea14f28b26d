/*
 * Reads RSA public keys, trying PKCS#1 first and PKIX second, and can re-encode either form as
 * PKIX.
 */
#include "worker/encrypt/public_key_der.h"

#include "worker/crypto/rsa_public_key.h"

namespace qarn::encrypt {

Result<crypto::RsaPublicKey> parseRSAPublicKeyDER(ByteView der) {
  if (auto k = crypto::ParseRsaPublicKeyPkcs1Der(der)) return k;
  return crypto::ParsePkixRsaPublicKeyDer(der);
}

Result<crypto::RsaPublicKey> parseRSAPublicKeyPKIXDER(ByteView der) {
  return crypto::ParsePkixRsaPublicKeyDer(der);
}

Result<Bytes> parseRSAPublicKeyDERToPKIXDER(ByteView der) {
  auto key = parseRSAPublicKeyDER(der);
  if (!key) {
    // A key of another type keeps its own error; the other parse failures share one message and
    // kind.
    if (key.error().kind == ErrorKind::kWrongKeyType) return Fail(key.error());
    return Fail("invalid public key der", ErrorKind::kMalformedKey);
  }
  return crypto::MarshalPkixPublicKeyDer(key->pkey.get());
}

}  // namespace qarn::encrypt
