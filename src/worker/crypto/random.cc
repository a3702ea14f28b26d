/*
 * Fills a caller's buffer from OpenSSL's random generator; an empty buffer succeeds without
 * calling it.
 */
#include "worker/crypto/random.h"

#include <openssl/rand.h>

#include "worker/crypto/ossl.h"

namespace qarn::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail(OpenSslError("random source failed"));
  }
  return {};
}

}  // namespace qarn::crypto
