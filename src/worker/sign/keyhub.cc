/*
 * Checks the signer's settings before the shared flow starts, and passes digests on to the remote
 * client.
 */
#include "worker/sign/keyhub.h"

namespace qarn::sign {

Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::Sign(const Context& ctx, ByteView data) const {
  if (!client_) return Fail("missing keyhub client");
  if (keyAlias_.empty()) return Fail("missing keyhub key alias");
  if (signAlgo_.empty()) return Fail("missing keyhub sign algo");
  return DigestSigner::Sign(ctx, data);
}

// Checks the client itself rather than relying on Sign having run first.
Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::signDigest(const Context& ctx, const crypto::Digest& digest) const {
  if (!client_) return Fail("missing keyhub client");
  return client_->AsymmetricSignWithContext(ctx, keyAlias_, digest, signAlgo_);
}

}  // namespace qarn::sign
