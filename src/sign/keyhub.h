// The remote key-management service (keyhub). This build carries no client
// for it: the process-wide client always fails with a fixed message, and a
// remote signer only works with a client supplied by the caller.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/extra_config.h"
#include "common/keyhub_disabled.h"
#include "sign/block_signer.h"
#include "sign/signblock.h"

namespace qarn::sign {

inline constexpr const char* kKeyhubRSASignAlgo = "RSASSA_PKCS1_V1_5_SHA_256";

// keyhubClient is the process-wide remote client. A client that can also
// sign digests implements keyhubSignVerifyClient as well.
class keyhubClient {
 public:
  virtual ~keyhubClient() = default;
};

// keyhubSignVerifyClient signs and verifies SHA-256 digests with a key held
// by the remote service.
class keyhubSignVerifyClient {
 public:
  virtual ~keyhubSignVerifyClient() = default;
  virtual Result<Bytes> AsymmetricSignWithContext(const Context& ctx, const std::string& key_alias, ByteView digest,
                                                  const std::string& algo) = 0;
  virtual Result<bool> AsymmetricVerifyDigestWithContext(const Context& ctx, const std::string& key_alias,
                                                         ByteView digest, ByteView signature,
                                                         const std::string& algo) = 0;
};
using KeyhubSignVerifyClientPtr = std::shared_ptr<keyhubSignVerifyClient>;

// getDefaultKEYHUBClient returns the process-wide remote client, created once
// and cached with its error. In this build it always fails with
// kKeyhubDisabledMessage.
Result<std::shared_ptr<keyhubClient>> getDefaultKEYHUBClient();

// SetDefaultKEYHUBSignVerifyClient installs (or, with nullptr, removes) the
// process-wide sign client that getDefaultKEYHUBSignVerifyClient prefers.
void SetDefaultKEYHUBSignVerifyClient(KeyhubSignVerifyClientPtr client);

// getDefaultKEYHUBSignVerifyClient returns the installed sign client, else
// the process-wide remote client if it can sign ("keyhub client is not
// configured" when it cannot); the remote client's error is passed on.
Result<KeyhubSignVerifyClientPtr> getDefaultKEYHUBSignVerifyClient();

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
