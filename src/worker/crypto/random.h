// The operating system's secure random source, through OpenSSL.
#pragma once

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::crypto {

// RandomBytes fills `out` with cryptographically secure random bytes.
Status RandomBytes(std::span<uint8_t> out);

}  // namespace qarn::crypto
