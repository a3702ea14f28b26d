// SHA-256, one-shot and incremental.
#pragma once

#include <array>

#include "common/bytes.h"
#include "worker/crypto/ossl.h"

namespace qarn::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(ByteView data);

// Sha256Hasher hashes data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(ByteView data);
  Digest Finish();

 private:
  MdCtxPtr ctx_;
};

// The algorithm objects are fetched once per process and shared.
const EVP_MD* Sha256Md();
const EVP_MD* Sha1Md();

}  // namespace qarn::crypto
