// The RSA private key that `qarn sign` and `qarn signer-config` read from a
// PEM file, with a hint for the keys people most often give by mistake.
#pragma once

#include <string>

#include "common/error.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::cli {

struct SigningKey {
  crypto::RsaPrivateKey key;
  SecretBytes der;  // the PEM block's DER bytes (PKCS#1 or PKCS#8), wiped on destruction
};

// ReadSigningKey reads `path` and parses its first PEM block as an RSA
// private key, PKCS#1 or PKCS#8. A failure names the file, keeps the
// parser's message and, for an encrypted PEM or an EC key, adds what to do:
// "KEY.pem: invalid private key (encrypted PEM keys are not supported: ...)".
// The file's bytes are wiped once parsed.
Result<SigningKey> ReadSigningKey(const std::string& path);

}  // namespace qarn::cli
