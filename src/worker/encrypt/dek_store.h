// DEKStore: one data key for every encryption that shares the store. The
// first successful getOrInit creates and wraps it; from then on every caller
// gets the same DEK, key id and wrapped key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/secret.h"
#include "worker/encrypt/key_wrapper.h"

namespace qarn::encrypt {

// DEKMaterial is a DEK with the key id it is wrapped under and its serialized
// wrapped form; the DEK is wiped when the record goes away.
struct DEKMaterial {
  SecretBytes DEK;
  uint32_t KeyID = 0;
  Bytes WrappedDEK;
};

class DEKStore {
 public:
  DEKStore() = default;
  DEKStore(const DEKStore&) = delete;
  DEKStore& operator=(const DEKStore&) = delete;

  bool IsInitialized() const;

  // getOrInit returns copies of the stored key material, creating it first
  // if needed: GenerateDEK ("invalid dek length" unless 32 bytes), WrapDEK
  // with {DEK, extra}, then "missing key id" if keyID is 0. The whole call
  // runs under one mutex, so concurrent first callers wait for the single DEK
  // and exactly one is ever made. A failure leaves the store uninitialized.
  // Once initialized, wrapper, keyID and extra are ignored.
  Result<DEKMaterial> getOrInit(const Context& ctx, const KeyWrapper* wrapper, uint32_t keyID,
                                const std::map<std::string, std::string>& extra);

 private:
  mutable std::mutex mu_;
  bool initialized_ = false;
  SecretBytes dek_;
  uint32_t keyID_ = 0;
  Bytes wrappedDEK_;
  std::map<uint32_t, SecretBytes> decrypted_;  // unwrapping-side cache; unused here
};

}  // namespace qarn::encrypt
