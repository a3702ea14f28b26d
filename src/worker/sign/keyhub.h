// Signing through the remote key-management service (keyhub): the signer
// that has each digest signed by the service, over the shared client module.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/extra_config.h"
#include "common/keyhub.h"
#include "worker/sign/block_signer.h"
#include "worker/sign/signblock.h"

namespace qarn::sign {

inline constexpr const char* kKeyhubRSASignAlgo = "RSASSA_PKCS1_V1_5_SHA_256";

// keyhubSignVerifyClient signs and verifies SHA-256 digests with a key held
// by the remote service.
using keyhubSignVerifyClient = keyhub::Client;
using KeyhubSignVerifyClientPtr = keyhub::ClientPtr;

// SetDefaultKEYHUBSignVerifyClient installs (or, with nullptr, removes) the
// process-wide client; see keyhub::SetDefaultKEYHUBClient.
inline void SetDefaultKEYHUBSignVerifyClient(KeyhubSignVerifyClientPtr client) {
  keyhub::SetDefaultKEYHUBClient(std::move(client));
}

// getDefaultKEYHUBSignVerifyClient returns the installed client, else the
// process-wide one; in this build that fails with kKeyhubDisabledMessage.
inline Result<KeyhubSignVerifyClientPtr> getDefaultKEYHUBSignVerifyClient() { return keyhub::DefaultKEYHUBClient(); }

// keyhubRSAPKCS1v15SHA256Signer runs the shared signing flows and has each
// digest signed by the remote service with the key named by its alias.
class keyhubRSAPKCS1v15SHA256Signer final : public DigestSigner {
 public:
  keyhubRSAPKCS1v15SHA256Signer(ExtraConfig extra, Bytes certificate_block, KeyhubSignVerifyClientPtr client,
                                std::string key_alias, std::string sign_algo, uint64_t sign_id)
      : DigestSigner(std::move(extra), std::move(certificate_block), sign_id), client_(std::move(client)),
        keyAlias_(std::move(key_alias)), signAlgo_(std::move(sign_algo)) {}

  // Sign has the service sign SHA-256(data ‖ extra-config JSON). Fails with
  // "missing keyhub client", "missing keyhub key alias" or "missing keyhub
  // sign algo" when the signer lacks one of them.
  Result<Bytes> Sign(const Context& ctx, ByteView data) const override;

 protected:
  // signDigest needs only the client; alias and algorithm go to the service
  // as they are.
  Result<Bytes> signDigest(const Context& ctx, const crypto::Digest& digest) const override;

 private:
  const KeyhubSignVerifyClientPtr client_;
  const std::string keyAlias_;
  const std::string signAlgo_;
};

}  // namespace qarn::sign
