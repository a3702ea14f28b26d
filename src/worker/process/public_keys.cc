/*
 * Reads RSA public keys from PEM text by decoding the first block and passing its bytes to the DER
 * parsers. A malformed key gets a message that does not mention DER.
 */
#include "worker/process/public_keys.h"

#include "worker/crypto/pem.h"

namespace qarn::worker {

Result<Bytes> parseRSAPublicKeyToPKIXDER(ByteView pem) {
  auto block = crypto::DecodeFirstPemBlock(pem);
  if (!block) return Fail("invalid public key pem");
  auto der = parseRSAPublicKeyDERToPKIXDER(block->view());
  // The DER parser names its input "der"; here the input was PEM text.
  if (!der && der.error().kind == ErrorKind::kMalformedKey) return Fail("invalid public key", ErrorKind::kMalformedKey);
  return der;
}

Result<crypto::RsaPublicKey> parseRSAPublicKeyPEM(ByteView pem) {
  auto block = crypto::DecodeFirstPemBlock(pem);
  if (!block) return Fail("invalid public key pem");
  auto key = encrypt::parseRSAPublicKeyDER(block->view());
  if (!key) {
    // Kinds other than a wrong key type all become malformed here, whereas
    // parseRSAPublicKeyToPKIXDER passes them on unchanged.
    if (key.error().kind == ErrorKind::kWrongKeyType) return Fail(key.error());
    return Fail("invalid public key", ErrorKind::kMalformedKey);
  }
  return key;
}

}  // namespace qarn::worker
