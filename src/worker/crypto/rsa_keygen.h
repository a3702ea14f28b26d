// RSA key pairs made here, and the PEM files they are handed out in.
#pragma once

#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

// GenerateRsaKey makes a fresh RSA key pair of `bits` (2048, 3072 or 4096;
// anything else fails with "unsupported rsa key size") with the public
// exponent 65537, from the operating system's random source.
Result<RsaPrivateKey> GenerateRsaKey(int bits);

// EncodePkcs8PrivateKeyPem writes the private key as an unencrypted
// PrivateKeyInfo in PEM ("-----BEGIN PRIVATE KEY-----"). The text is built in
// a buffer that OpenSSL cleanses whenever it grows or is freed, and handed
// out as SecretBytes.
Result<SecretBytes> EncodePkcs8PrivateKeyPem(const RsaPrivateKey& key);

// EncodePkixPublicKeyPem writes the public half of `key` as a
// SubjectPublicKeyInfo in PEM ("-----BEGIN PUBLIC KEY-----").
Result<std::string> EncodePkixPublicKeyPem(const EVP_PKEY* key);

}  // namespace qarn::crypto
