// Key wrapping through the remote key-management service (keyhub): the key
// wrapper that has the service encrypt each DEK, over the shared client
// module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/keyhub.h"
#include "worker/encrypt/key_wrapper.h"

namespace qarn::encrypt {

using keyhubAsymmetricClient = keyhub::Client;
using KEYHUBClientPtr = keyhub::ClientPtr;
using KEYHUBClientFactory = keyhub::ClientFactory;
using KEYHUBClientCache = keyhub::ClientCache;

// getDefaultKEYHUBClient returns the installed client, else the
// process-wide cached client or error.
inline Result<KEYHUBClientPtr> getDefaultKEYHUBClient() { return keyhub::DefaultKEYHUBClient(); }

// keyhubAsymmetricKeyWrapper wraps random DEKs through the remote service.
class keyhubAsymmetricKeyWrapper : public KeyWrapper {
 public:
  keyhubAsymmetricKeyWrapper(KEYHUBClientPtr client, std::string keyAlias, std::string algo, uint8_t wrapAlg)
      : client_(std::move(client)), keyAlias_(std::move(keyAlias)), algo_(std::move(algo)), wrapAlg_(wrapAlg) {}

  Result<SecretBytes> GenerateDEK(const Context& ctx) const override;
  // WrapDEK checks, in order: DEK length ("invalid dek length"), client
  // ("missing keyhub client"), alias ("missing keyhub key alias"); then the
  // service's ciphertext becomes Ct unchanged.
  Result<WrappedDEK> WrapDEK(const Context& ctx, const WrapRequest& req) const override;

 private:
  KEYHUBClientPtr client_;
  std::string keyAlias_;
  std::string algo_;
  uint8_t wrapAlg_;
};

}  // namespace qarn::encrypt
