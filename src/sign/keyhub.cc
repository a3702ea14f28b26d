#include "sign/keyhub.h"

#include <mutex>
#include <shared_mutex>

#include "crypto/sha256.h"
#include "sign/bundle.h"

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
    if (g_sign_client) return g_sign_client;
  }
  auto client = getDefaultKEYHUBClient();
  if (!client) return Fail(client.error());
  auto signer = std::dynamic_pointer_cast<keyhubSignVerifyClient>(*client);
  if (!signer) return Fail("keyhub client is not configured");
  return signer;
}

Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::Sign(const Context& ctx, ByteView data) const {
  if (!client_) return Fail("missing keyhub client");
  if (keyAlias_.empty()) return Fail("missing keyhub key alias");
  if (signAlgo_.empty()) return Fail("missing keyhub sign algo");
  crypto::Sha256Hasher h;
  h.Update(data);
  if (const ExtraMap* extra = extraMap()) h.Update(AsBytes(EncodeExtraConfig(*extra)));
  crypto::Digest digest = h.Finish();
  return client_->AsymmetricSignWithContext(ctx, keyAlias_, digest, signAlgo_);
}

Result<Bytes> keyhubRSAPKCS1v15SHA256Signer::signBlockBytes(const Context& ctx, ByteView unsigned_data) const {
  const ExtraMap* extra = extraMap();
  auto digest = CalculateHashForSignBlock(unsigned_data, extra, certificateBlock_);
  if (!digest) return Fail(digest.error());
  if (!client_) return Fail("missing keyhub client");
  auto signature = client_->AsymmetricSignWithContext(ctx, keyAlias_, *digest, signAlgo_);
  if (!signature) return Fail(signature.error());
  auto block = BuildSignBlockWithCertificateBlock(signID_, extra, certificateBlock_, *signature);
  if (!block) return Fail(block.error());
  return block->ToBytes();
}

}  // namespace qarn::sign
