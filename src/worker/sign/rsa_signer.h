// rsaPKCS1v15SHA256Signer: the local signer. It holds an RSA private key and
// signs SHA-256 digests with RSASSA-PKCS1-v1_5. Built by NewSigner and
// immutable afterwards, so one instance may serve several threads at once.
#pragma once

#include "common/extra_config.h"
#include "worker/crypto/ossl.h"
#include "worker/sign/block_signer.h"
#include "worker/sign/signblock.h"

namespace qarn::sign {

class rsaPKCS1v15SHA256Signer final : public DigestSigner {
 public:
  rsaPKCS1v15SHA256Signer(ExtraConfig extra, Bytes certificate_block, crypto::RsaPrivateKey key, uint64_t sign_id)
      : DigestSigner(std::move(extra), std::move(certificate_block), sign_id), privateKey_(std::move(key)) {}

 protected:
  Result<Bytes> signDigest(const Context& ctx, const crypto::Digest& digest) const override;

 private:
  const crypto::RsaPrivateKey privateKey_;
};

}  // namespace qarn::sign
