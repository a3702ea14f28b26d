// Keys and checks shared by the signing tests. Keys are small checked-in
// fixtures (testdata/); signatures are checked with OpenSSL directly, not through the
// code under test.
#pragma once

#include <string>

#include "common/bytes.h"
#include "worker/crypto/ossl.h"

namespace qarn::sign::testing {

// RsaKey is a 2048-bit RSA key (PKCS#1 PEM fixture).
const crypto::RsaPrivateKey& RsaKey();
// OtherRsaKey is a second, different RSA key.
const crypto::RsaPrivateKey& OtherRsaKey();
// EcKey is a P-256 key.
EVP_PKEY* EcKey();

// DER and PEM encodings; structure is "type-specific" (PKCS#1 for RSA) or
// "PrivateKeyInfo" (PKCS#8).
Bytes EncodePrivateKey(EVP_PKEY* key, const char* format, const char* structure);

// Sha256Of hashes with EVP_Digest.
Bytes Sha256Of(ByteView data);

// VerifiesOver reports whether `sig` is a PKCS#1 v1.5 SHA-256 signature by
// `key` over SHA-256(message).
bool VerifiesOver(EVP_PKEY* key, ByteView message, ByteView sig);

// Concat joins byte strings.
Bytes Concat(std::initializer_list<ByteView> parts);

// ScopedEnv sets (or, with nullptr, unsets) an environment variable and
// restores the previous value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace qarn::sign::testing
