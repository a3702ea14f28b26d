/*
 * Turns a digest into a signature with the in-memory key, ignoring the context.
 */
#include "worker/sign/rsa_signer.h"

#include "worker/crypto/rsa_sign.h"

namespace qarn::sign {

Result<Bytes> rsaPKCS1v15SHA256Signer::signDigest(const Context&, const crypto::Digest& digest) const {
  return crypto::SignPkcs1v15Sha256Digest(privateKey_, digest);
}

}  // namespace qarn::sign
