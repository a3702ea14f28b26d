/*
 * Creates the data key on the first successful call and hands out copies of it afterwards. Both
 * methods take the same mutex, so a caller sees the store either empty or complete.
 */
#include "worker/encrypt/dek_store.h"

namespace qarn::encrypt {

bool DEKStore::IsInitialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

Result<DEKMaterial> DEKStore::getOrInit(const Context& ctx, const KeyWrapper* wrapper, uint32_t keyID,
                                        const std::map<std::string, std::string>& extra) {
  std::lock_guard lock(mu_);
  if (!initialized_) {
    if (wrapper == nullptr) return Fail("missing key wrapper");
    auto dek = wrapper->GenerateDEK(ctx);
    if (!dek) return Fail(dek.error());
    if (dek->size() != kDEKSize) return Fail("invalid dek length");
    auto wrapped = wrapper->WrapDEK(ctx, WrapRequest{dek->view(), ExtraConfig{extra}});
    if (!wrapped) return Fail(wrapped.error());
    if (keyID == 0) return Fail("missing key id");
    // Members change only once every check has passed, so after a failure the next call starts
    // over.
    wrappedDEK_ = serializeWrappedDEK(*wrapped);
    dek_ = std::move(*dek);
    keyID_ = keyID;
    initialized_ = true;
  }
  return DEKMaterial{SecretBytes(dek_.view()), keyID_, wrappedDEK_};  // each caller wipes its own copy
}

}  // namespace qarn::encrypt
