// encryptorConfig: everything an Encryptor is configured with, and the
// EncryptorOption functions that fill it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/extra_config.h"
#include "worker/encrypt/key_wrapper.h"
#include "worker/sign/signer.h"

namespace qarn::encrypt {

class DEKStore;

using SignPolicy = uint8_t;
inline constexpr SignPolicy SignPolicyDefault = 0;   // pre-sign when a signer is configured
inline constexpr SignPolicy SignPolicyRequired = 1;  // a signer must be configured; always pre-sign
inline constexpr SignPolicy SignPolicyDisabled = 2;  // no signer and no pre-sign options allowed

// PadPolicy would size padding; encryption rejects any configured policy.
class PadPolicy {
 public:
  virtual ~PadPolicy() = default;
  virtual Result<int64_t> PadSize(int64_t size) const = 0;
};

// Verifier checks signatures on the unwrapping side; encryption ignores it.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual Status Verify(const Context& ctx, sign::SignAlgorithm alg, ByteView data, ByteView sig) const = 0;
};

// wrappedDEKKeystore receives every wrapped DEK an encryptor produces.
class wrappedDEKKeystore {
 public:
  virtual ~wrappedDEKKeystore() = default;
  virtual Result<Bytes> Load(uint32_t keyID) const = 0;
  virtual Status Save(uint32_t keyID, ByteView wrappedDEK) const = 0;
};

struct encryptorConfig {
  int64_t chunkSize = 0;
  KeyWrapperPtr keyWrapper;
  std::shared_ptr<const PadPolicy> padPolicy;
  SignPolicy signPolicy = SignPolicyDefault;
  sign::SignerPtr signer;
  std::vector<sign::SignOption> preSignOpts;
  uint32_t wrapKEKID = 0;
  Bytes salt;
  std::shared_ptr<DEKStore> dekStore;
  std::shared_ptr<const encrypt::wrappedDEKKeystore> wrappedDEKKeystore;
  KeyProviderPtr keyProvider;
  std::shared_ptr<const Verifier> verifier;
  std::string keyhubAsymWrapKeyAlias;
  std::string keyhubAsymWrapEncryptAlgo;
  uint8_t keyhubAsymWrapAlg = 0;
  KEYHUBKeyAliasResolver keyhubAsymUnwrapResolver;
};

// An EncryptorOption edits the configuration under construction; an error
// aborts NewEncryptor. Empty options are skipped.
using EncryptorOption = std::function<Status(encryptorConfig&)>;

// encryptCallConfig: per-call settings of Encrypt and
// WriteWrappedDEKKeystoreFile. Only `extra` is used: it reaches the wrapper.
struct encryptCallConfig {
  ExtraConfig extra;
  std::map<std::string, std::string> metadata;
  Bytes aad;
};
using EncryptCallOption = std::function<Status(encryptCallConfig&)>;

}  // namespace qarn::encrypt
