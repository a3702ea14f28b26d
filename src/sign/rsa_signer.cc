/*
 * Signs with the local RSA key, either as a raw signature over all the data or as a serialized
 * sign block to append to a bundle.
 */
#include "sign/rsa_signer.h"

#include "crypto/rsa_sign.h"
#include "crypto/sha256.h"
#include "sign/bundle.h"

namespace qarn::sign {

Result<Bytes> rsaPKCS1v15SHA256Signer::Sign(const Context&, ByteView data) const {
  crypto::Sha256Hasher h;
  h.Update(data);
  if (const ExtraMap* extra = extraMap()) h.Update(AsBytes(EncodeExtraConfig(*extra)));
  crypto::Digest digest = h.Finish();
  return crypto::SignPkcs1v15Sha256Digest(privateKey_, digest);
}

Result<Bytes> rsaPKCS1v15SHA256Signer::signBlockBytes(const Context&, ByteView unsigned_data) const {
  const ExtraMap* extra = extraMap();
  // The extra config and certificate hashed here must be the ones stored in the block below, or
  // the signature would not match its contents.
  auto digest = CalculateHashForSignBlock(unsigned_data, extra, certificateBlock_);
  if (!digest) return Fail(digest.error());
  auto block = GenerateSignBlockWithCertificateBlock(signID_, extra, certificateBlock_, privateKey_, *digest);
  if (!block) return Fail(block.error());
  return block->ToBytes();
}

}  // namespace qarn::sign
