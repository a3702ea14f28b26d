// KeyWrapper: the source of data-encryption keys (DEKs) and of their wrapped
// form. Every DEK is 32 bytes; callers reject any other length with
// "invalid dek length".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/extra_config.h"
#include "common/secret.h"
#include "worker/encrypt/wrapped_dek.h"

namespace qarn::encrypt {

inline constexpr size_t kDEKSize = 32;

// Wrap algorithm codes carried in every WrappedDEK.
inline constexpr uint8_t WrapAlgRSAOAEPSHA256 = 16;
inline constexpr uint8_t WrapAlgRSAOAEPSHA1 = 17;

// HashNew names the hash used for OAEP and MGF1 (crypto::Sha256Md or
// crypto::Sha1Md); null means absent.
using HashNew = const EVP_MD* (*)();

struct WrapRequest {
  ByteView DEK;       // the plaintext data key; the caller owns and wipes it
  ExtraConfig Extra;  // passed through from the caller; RSA wrappers ignore it
};

class KeyWrapper {
 public:
  virtual ~KeyWrapper() = default;
  // GenerateDEK returns a data key (normally 32 fresh random bytes).
  virtual Result<SecretBytes> GenerateDEK(const Context& ctx) const = 0;
  // WrapDEK encrypts req.DEK under the key-encryption key.
  virtual Result<WrappedDEK> WrapDEK(const Context& ctx, const WrapRequest& req) const = 0;
};

using KeyWrapperPtr = std::shared_ptr<const KeyWrapper>;

// The unwrapping side. This system defines the types so configurations can
// carry them, but no operation here calls them.
struct UnwrapRequest {
  uint32_t KEKID = 0;
  Bytes WrappedDEK;
  Bytes EncHash;
  ExtraConfig Extra;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual Result<SecretBytes> GetOrUnwrapDEK(const Context& ctx, const UnwrapRequest& req) const = 0;
};
using KeyProviderPtr = std::shared_ptr<const KeyProvider>;

// KEYHUBKeyAliasResolver maps a key id to a remote key alias, if known.
using KEYHUBKeyAliasResolver = std::function<std::pair<std::string, bool>(uint32_t)>;

// generateRandomDEK draws 32 bytes from the secure random source.
Result<SecretBytes> generateRandomDEK();

}  // namespace qarn::encrypt
