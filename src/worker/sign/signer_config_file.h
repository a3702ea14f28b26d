// The JSON signer configuration file that holds a signer's private key, in a
// nested form {"signer": {...}} or a flat form {...} with the keys
// "private_key" (Base64 DER, PKCS#1 or PKCS#8, or its DecryptString form),
// "public_key" (not used) and "encrypted".
#pragma once

#include <string>

#include "common/bytes.h"

#include "common/error.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::sign {

struct SignerConfigFileValues {
  std::string privateKey;  // wiped when the record goes away
  std::string publicKey;
  bool encrypted = false;

  SignerConfigFileValues() = default;
  SignerConfigFileValues(const SignerConfigFileValues&) = delete;
  SignerConfigFileValues& operator=(const SignerConfigFileValues&) = delete;
  SignerConfigFileValues(SignerConfigFileValues&&) = default;
  SignerConfigFileValues& operator=(SignerConfigFileValues&&) = default;
  ~SignerConfigFileValues() { Wipe(privateKey); }
};

// loadSignerConfigFromFile reads the file and returns the nested form's
// values when it sets any of them, else the flat form's (empty ones
// included). Read and JSON errors are passed on; the flat form's decoding
// error wins.
Result<SignerConfigFileValues> loadSignerConfigFromFile(const std::string& path);

// loadSignerConfigFromBytes is loadSignerConfigFromFile on a file's content.
Result<SignerConfigFileValues> loadSignerConfigFromBytes(ByteView content);

// EncodeSignerConfigFile is the text of a configuration file holding
// `values`: {"signer": {...}}, or the keys at the top level with `flat`;
// indented, ending in a newline. It holds the private key text, so the
// caller wipes it.
std::string EncodeSignerConfigFile(const SignerConfigFileValues& values, bool flat);

// loadRSAPrivateKeyFromConfigFile loads the file and parses its private key,
// decrypting it first when "encrypted" is true.
Result<crypto::RsaPrivateKey> loadRSAPrivateKeyFromConfigFile(const std::string& path);

}  // namespace qarn::sign
