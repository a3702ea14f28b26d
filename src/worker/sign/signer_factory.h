// NewSigner builds a Signer from a list of options: the local RSA signer from
// a key given directly or read from a signer configuration file, or, when a
// keyhub key alias is set, the remote signer.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "common/extra_config.h"
#include "worker/crypto/ossl.h"
#include "worker/sign/keyhub.h"
#include "worker/sign/signer.h"

namespace qarn::sign {

// signerConfig is what the options fill; defaults as listed.
struct signerConfig {
  SignAlgorithm alg = SignAlgorithmRSAPKCS1v15SHA256;
  ExtraConfig extra;
  Bytes certificateBlock;
  std::optional<crypto::RsaPrivateKey> privateKey;
  std::string configFile;
  std::string configService;
  std::string group;
  uint64_t signID = 0;
  std::string keyhubKeyAlias;
  KeyhubSignVerifyClientPtr keyhubClient;
};

// A SignerOption edits a signerConfig and may fail. Empty options are skipped.
using SignerOption = std::function<Status(signerConfig&)>;

SignerOption WithSignerAlgorithm(SignAlgorithm alg);
SignerOption WithSignerPrivateKey(crypto::RsaPrivateKey key);
SignerOption WithSigningKeyID(uint64_t key_id);
// WithSignerExtraConfig sets the extra fields. The signer keeps its own copy,
// so later changes to the caller's map never reach a built signer.
SignerOption WithSignerExtraConfig(ExtraConfig extra);
// WithSignerCertificateBlock fails with "certificate block is empty" for
// empty bytes; the block is validated only when signing.
SignerOption WithSignerCertificateBlock(ByteView block);
SignerOption WithSignerConfigFile(std::string path);
SignerOption WithSignerConfigService(std::string service);
SignerOption WithSignerGroup(std::string group);
SignerOption WithKeyhubKeyAlias(std::string alias);
SignerOption WithKeyhubClient(KeyhubSignVerifyClientPtr client);

// NewSigner applies the options in order (the first error is returned) and
// builds the signer. Errors: "missing private key", "unsupported signer
// algorithm", "config service is disabled when building with -tags
// localonly", the configuration file's errors, and the keyhub client's
// errors. A failed call leaves nothing behind.
Result<SignerPtr> NewSigner(std::span<const SignerOption> options);
Result<SignerPtr> NewSigner(std::initializer_list<SignerOption> options);

}  // namespace qarn::sign
