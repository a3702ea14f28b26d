// rsaPKCS1v15SHA256Signer: the local signer. It holds an RSA private key and
// signs SHA-256 digests with RSASSA-PKCS1-v1_5. Built by NewSigner and
// immutable afterwards, so one instance may serve several threads at once.
#pragma once

#include "common/extra_config.h"
#include "crypto/ossl.h"
#include "sign/block_signer.h"
#include "sign/signblock.h"

namespace qarn::sign {

class rsaPKCS1v15SHA256Signer final : public BlockSigner {
 public:
  rsaPKCS1v15SHA256Signer(ExtraConfig extra, Bytes certificate_block, crypto::RsaPrivateKey key, uint64_t sign_id)
      : extra_(std::move(extra)), certificateBlock_(std::move(certificate_block)), privateKey_(std::move(key)),
        signID_(sign_id) {}

  SignAlgorithm Algorithm() const override { return SignAlgorithmRSAPKCS1v15SHA256; }

  // Sign returns the raw signature over SHA-256(data ‖ extra-config JSON);
  // the whole data is hashed, its first four bytes included, and no
  // certificate block enters the digest.
  Result<Bytes> Sign(const Context& ctx, ByteView data) const override;

 protected:
  Result<Bytes> signBlockBytes(const Context& ctx, ByteView unsigned_data) const override;

 private:
  // extraMap is the extra config to hash and store, or nullptr when there are
  // no fields, so that such blocks carry no JSON at all.
  const ExtraMap* extraMap() const { return extra_.Fields.empty() ? nullptr : &extra_.Fields; }

  const ExtraConfig extra_;
  const Bytes certificateBlock_;
  const crypto::RsaPrivateKey privateKey_;
  const uint64_t signID_;
};

}  // namespace qarn::sign
