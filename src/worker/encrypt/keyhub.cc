/*
 * Makes data keys locally and has the keyhub client encrypt them, checking the inputs before the
 * remote call.
 */
#include "worker/encrypt/keyhub.h"

namespace qarn::encrypt {

Result<SecretBytes> keyhubAsymmetricKeyWrapper::GenerateDEK(const Context&) const { return generateRandomDEK(); }

Result<WrappedDEK> keyhubAsymmetricKeyWrapper::WrapDEK(const Context& ctx, const WrapRequest& req) const {
  if (req.DEK.size() != kDEKSize) return Fail("invalid dek length");
  if (!client_) return Fail("missing keyhub client");
  if (keyAlias_.empty()) return Fail("missing keyhub key alias");
  auto ct = client_->AsymmetricEncryptWithContext(ctx, keyAlias_, req.DEK, algo_);
  if (!ct) return Fail(ct.error());
  // wrapAlg_ is only recorded, so the constructor's caller must pass the code that matches algo_.
  return WrappedDEK{std::move(*ct), wrapAlg_};
}

}  // namespace qarn::encrypt
