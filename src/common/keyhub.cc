/*
 * Decides which keyhub client a caller gets. DefaultKEYHUBClient looks for an installed client
 * first and otherwise asks a cache whose factory, in this build, yields a fixed error. The
 * installed client and the cache have separate locks, and the first is released before the second
 * is taken.
 */
#include "common/keyhub.h"

#include <mutex>

namespace qarn::keyhub {
namespace {

constexpr char kNotConfigured[] = "keyhub client is not configured";

std::shared_mutex g_installed_mu;
ClientPtr g_installed;  // guarded by g_installed_mu

// processClient is this build's factory: there is no remote client to make.
Result<ClientPtr> processClient() { return Fail(kKeyhubDisabledMessage); }

}  // namespace

Result<Bytes> Client::AsymmetricSignWithContext(const Context&, const std::string&, ByteView, const std::string&) {
  return Fail(kNotConfigured);
}
Result<bool> Client::AsymmetricVerifyDigestWithContext(const Context&, const std::string&, ByteView, ByteView,
                                                       const std::string&) {
  return Fail(kNotConfigured);
}
Result<Bytes> Client::AsymmetricDecryptWithContext(const Context&, const std::string&, ByteView, const std::string&) {
  return Fail(kNotConfigured);
}
Result<Bytes> Client::AsymmetricEncryptWithContext(const Context&, const std::string&, ByteView, const std::string&) {
  return Fail(kNotConfigured);
}

Result<ClientPtr> ClientCache::Get() {
  {
    std::shared_lock lock(mu_);
    if (err_) return Fail(*err_);
    if (client_) return client_;
  }
  std::unique_lock lock(mu_);
  // Another thread may have run the factory between the two locks; without this test its result
  // would be replaced.
  if (!err_ && !client_) {
    auto c = factory_ ? factory_() : Result<ClientPtr>(Fail("missing keyhub client factory"));
    // A successful result can still hold a null pointer, which is stored as an error so that later
    // calls do not run the factory again.
    if (c && *c) {
      client_ = *c;
    } else {
      err_ = c ? Error("missing keyhub client") : c.error();
    }
  }
  if (err_) return Fail(*err_);
  return client_;
}

void SetDefaultKEYHUBClient(ClientPtr client) {
  std::unique_lock lock(g_installed_mu);
  // Callers that already fetched the old client keep it alive. If none did, its destructor runs
  // under this lock, so it must not call back into these two functions.
  g_installed = std::move(client);
}

Result<ClientPtr> DefaultKEYHUBClient() {
  {
    std::shared_lock lock(g_installed_mu);
    if (g_installed) return g_installed;
  }
  // Never destroyed: the worker ends with _exit and no static destructors.
  static ClientCache* const cache = new ClientCache(&processClient);
  return cache->Get();
}

}  // namespace qarn::keyhub
