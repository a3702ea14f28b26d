/*
 * Turns a list of option functions into one Signer. Each option is a closure that owns its
 * argument and writes it into a signerConfig when NewSigner runs it, so a later option replaces
 * what an earlier one set in the same field. NewSigner then branches on the keyhub alias: without
 * one it needs a local private key, with one it needs a client. An algorithm that neither branch
 * handles falls through to the shared error at the end.
 */
#include "worker/sign/signer_factory.h"

#include <memory>
#include <utility>

#include "worker/sign/rsa_signer.h"
#include "worker/sign/signer_config_file.h"

namespace qarn::sign {
namespace {

// Fails whatever the configuration holds, so naming a service ends in this error unless a key was
// already found.
Result<crypto::RsaPrivateKey> loadRSAPrivateKeyFromConfigService(const signerConfig&) {
  return Fail("config service is disabled when building with -tags localonly");
}

}  // namespace

SignerOption WithSignerAlgorithm(SignAlgorithm alg) {
  return [alg](signerConfig& c) -> Status {
    c.alg = alg;
    return {};
  };
}

SignerOption WithSignerPrivateKey(crypto::RsaPrivateKey key) {
  return [key = std::move(key)](signerConfig& c) -> Status {
    // Copied, not moved: the same option may be applied again to build another signer.
    c.privateKey = key;
    return {};
  };
}

SignerOption WithSigningKeyID(uint64_t key_id) {
  return [key_id](signerConfig& c) -> Status {
    c.signID = key_id;
    return {};
  };
}

SignerOption WithSignerExtraConfig(ExtraConfig extra) {
  return [extra = std::move(extra)](signerConfig& c) -> Status {
    c.extra = extra;
    return {};
  };
}

SignerOption WithSignerCertificateBlock(ByteView block) {
  // A ByteView owns nothing, so the bytes are copied now; the caller's buffer may be gone by the
  // time the option runs.
  return [copy = Bytes(block.begin(), block.end())](signerConfig& c) -> Status {
    if (copy.empty()) return Fail("certificate block is empty");
    c.certificateBlock = copy;
    return {};
  };
}

SignerOption WithSignerConfigFile(std::string path) {
  return [path = std::move(path)](signerConfig& c) -> Status {
    c.configFile = path;
    return {};
  };
}

SignerOption WithSignerConfigService(std::string service) {
  return [service = std::move(service)](signerConfig& c) -> Status {
    c.configService = service;
    return {};
  };
}

SignerOption WithSignerGroup(std::string group) {
  return [group = std::move(group)](signerConfig& c) -> Status {
    c.group = group;
    return {};
  };
}

SignerOption WithKeyhubKeyAlias(std::string alias) {
  return [alias = std::move(alias)](signerConfig& c) -> Status {
    c.keyhubKeyAlias = alias;
    return {};
  };
}

SignerOption WithKeyhubClient(KeyhubSignVerifyClientPtr client) {
  return [client = std::move(client)](signerConfig& c) -> Status {
    c.keyhubClient = client;
    return {};
  };
}

Result<SignerPtr> NewSigner(std::span<const SignerOption> options) {
  signerConfig c;
  for (const SignerOption& opt : options) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!opt) continue;
    if (auto st = opt(c); !st) return Fail(st.error());
  }

  // An alias takes precedence: a private key, file or service set beside it is not looked at.
  if (c.keyhubKeyAlias.empty()) {
    // The order is direct key, file, service. A failing file ends the call and does not fall back
    // to the service.
    if (!c.privateKey && !c.configFile.empty()) {
      auto key = loadRSAPrivateKeyFromConfigFile(c.configFile);
      if (!key) return Fail(key.error());
      c.privateKey = std::move(*key);
    }
    if (!c.privateKey && !c.configService.empty()) {
      auto key = loadRSAPrivateKeyFromConfigService(c);
      if (!key) return Fail(key.error());
      c.privateKey = std::move(*key);
    }
    // The optional can be filled while its pkey is null, so both are tested.
    if (!c.privateKey || !c.privateKey->pkey) return Fail("missing private key");
    if (c.alg == SignAlgorithmRSAPKCS1v15SHA256) {
      return SignerPtr(std::make_shared<rsaPKCS1v15SHA256Signer>(std::move(c.extra), std::move(c.certificateBlock),
                                                                 std::move(*c.privateKey), c.signID));
    }
  } else if (c.alg == SignAlgorithmRSAPKCS1v15SHA256) {
    // A null client, whether never set or passed in as null, selects the default one.
    KeyhubSignVerifyClientPtr client = c.keyhubClient;
    if (!client) {
      auto def = getDefaultKEYHUBSignVerifyClient();
      if (!def) return Fail(def.error());
      client = std::move(*def);
    }
    return SignerPtr(std::make_shared<keyhubRSAPKCS1v15SHA256Signer>(std::move(c.extra), std::move(c.certificateBlock),
                                                                     std::move(client), c.keyhubKeyAlias,
                                                                     kKeyhubRSASignAlgo, c.signID));
  }
  return Fail("unsupported signer algorithm");
}

Result<SignerPtr> NewSigner(std::initializer_list<SignerOption> options) {
  return NewSigner(std::span<const SignerOption>(options.begin(), options.size()));
}

}  // namespace qarn::sign
