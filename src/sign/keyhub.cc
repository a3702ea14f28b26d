/*
 * Chooses the client for remote signing and puts checks in front of the remote signer. An
 * installed client wins; otherwise the cached process-wide client is tried, and in this build that
 * one is an error.
 */
#include "sign/keyhub.h"

#include <mutex>
#include <shared_mutex>


namespace qarn::sign {
namespace {

std::shared_mutex g_sign_client_mu;
KeyhubSignVerifyClientPtr g_sign_client;  // guarded by g_sign_client_mu

}  // namespace

Result<std::shared_ptr<keyhubClient>> getDefaultKEYHUBClient() {
  // The client (or the error of creating it) is made once per process; this
  // build has no remote client to make.
  static const Result<std::shared_ptr<keyhubClient>> cached = Fail(kKeyhubDisabledMessage);
  return cached;
}

void SetDefaultKEYHUBSignVerifyClient(KeyhubSignVerifyClientPtr client) {
  std::unique_lock lock(g_sign_client_mu);
  g_sign_client = std::move(client);
}

Result<KeyhubSignVerifyClientPtr> getDefaultKEYHUBSignVerifyClient() {
  {
    std::shared_lock lock(g_sign_client_mu);
    // The returned shared pointer keeps this client alive even if another one is installed
    // meanwhile.
    if (g_sign_client) return g_sign_client;
  }
  auto client = getDefaultKEYHUBClient();
  if (!client) return Fail(client.error());
  // The two client interfaces are unrelated types, so only a runtime cast can tell whether one
  // object implements both.
  auto signer = std::dynamic_pointer_cast<keyhubSignVerifyClient>(*client);
  if (!signer) return Fail("keyhub client is not configured");
  return signer;
}

// Checks all three settings before any hashing, so a misconfigured signer fails with a message
// naming what is missing.
Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::Sign(const Context& ctx, ByteView data) const {
  if (!client_) return Fail("missing keyhub client");
  if (keyAlias_.empty()) return Fail("missing keyhub key alias");
  if (signAlgo_.empty()) return Fail("missing keyhub sign algo");
  return DigestSigner::Sign(ctx, data);
}

Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::signDigest(const Context& ctx, const crypto::Digest& digest) const {
  if (!client_) return Fail("missing keyhub client");
  return client_->AsymmetricSignWithContext(ctx, keyAlias_, digest, signAlgo_);
}

}  // namespace qarn::sign
