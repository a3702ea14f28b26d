/*
 * Wraps data encryption keys by having a keyhub client encrypt them under a key alias. It also
 * keeps a default client result for the process, which in this build is the factory's error,
 * repeated on each call. WrapDEK uses the wrapper's own client_ and does not consult that default.
 */
#include "encrypt/keyhub.h"

#include <mutex>

namespace qarn::encrypt {

Result<KEYHUBClientPtr> newDefaultKEYHUBAsymmetricClient() { return Fail(kKeyhubDisabledMessage); }

Result<KEYHUBClientPtr> buildDefaultKEYHUBAsymmetricClient() { return newDefaultKEYHUBAsymmetricClient(); }

Result<KEYHUBClientPtr> KEYHUBClientCache::Get() {
  {
    std::shared_lock lock(mu_);
    if (err_) return Fail(*err_);
    if (client_) return client_;
  }
  std::unique_lock lock(mu_);
  // Checked again because another thread may have filled the cache before this one got the
  // exclusive lock.
  if (!err_ && !client_) {
    auto c = factory_ ? factory_() : Result<KEYHUBClientPtr>(Fail("missing keyhub client factory"));
    if (c && *c) {
      client_ = *c;
    } else {
      // A null client becomes an error too, so one of the two fields is set from here on.
      err_ = c ? Error("missing keyhub client") : c.error();
    }
  }
  if (err_) return Fail(*err_);
  return client_;
}

Result<KEYHUBClientPtr> getDefaultKEYHUBClient() {
  static KEYHUBClientCache cache(&buildDefaultKEYHUBAsymmetricClient);
  return cache.Get();
}

Result<SecretBytes> keyhubAsymmetricKeyWrapper::GenerateDEK(const Context&) const { return generateRandomDEK(); }

Result<WrappedDEK> keyhubAsymmetricKeyWrapper::WrapDEK(const Context& ctx, const WrapRequest& req) const {
  // These checks come before the client call, so a bad request never reaches the service.
  if (req.DEK.size() != kDEKSize) return Fail("invalid dek length");
  if (!client_) return Fail("missing keyhub client");
  if (keyAlias_.empty()) return Fail("missing keyhub key alias");
  auto ct = client_->AsymmetricEncryptWithContext(ctx, keyAlias_, req.DEK, algo_);
  if (!ct) return Fail(ct.error());
  // The client was given algo_, whereas the result is labelled with wrapAlg_; the two are separate
  // fields.
  return WrappedDEK{std::move(*ct), wrapAlg_};
}

}  // namespace qarn::encrypt
