// The remote key-management service (keyhub). This build carries no client
// for it: the client factory always fails, and the failure is cached for the
// life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/keyhub_disabled.h"
#include "encrypt/key_wrapper.h"

namespace qarn::encrypt {

class keyhubAsymmetricClient {
 public:
  virtual ~keyhubAsymmetricClient() = default;
  virtual Result<Bytes> AsymmetricDecryptWithContext(const Context& ctx, const std::string& keyAlias,
                                                     ByteView ciphertext, const std::string& algo) = 0;
  virtual Result<Bytes> AsymmetricEncryptWithContext(const Context& ctx, const std::string& keyAlias,
                                                     ByteView plaintext, const std::string& algo) = 0;
};
using KEYHUBClientPtr = std::shared_ptr<keyhubAsymmetricClient>;
using KEYHUBClientFactory = std::function<Result<KEYHUBClientPtr>()>;

// newDefaultKEYHUBAsymmetricClient is this build's client factory; it always
// fails with kKeyhubDisabledMessage.
Result<KEYHUBClientPtr> newDefaultKEYHUBAsymmetricClient();
// buildDefaultKEYHUBAsymmetricClient is what the process cache calls.
Result<KEYHUBClientPtr> buildDefaultKEYHUBAsymmetricClient();

// KEYHUBClientCache keeps the first client-or-error its factory produced.
// Readers share a lock; the factory runs under the exclusive lock after a
// second look, so it runs at most once per cache.
class KEYHUBClientCache {
 public:
  explicit KEYHUBClientCache(KEYHUBClientFactory factory) : factory_(std::move(factory)) {}
  Result<KEYHUBClientPtr> Get();

 private:
  KEYHUBClientFactory factory_;
  std::shared_mutex mu_;
  KEYHUBClientPtr client_;
  std::optional<Error> err_;
};

// getDefaultKEYHUBClient returns the process-wide cached client or error.
Result<KEYHUBClientPtr> getDefaultKEYHUBClient();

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
