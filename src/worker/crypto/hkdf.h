// HKDF with SHA-256 (RFC 5869): extract with a salt, then expand with info.
#pragma once

#include <span>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::crypto {

// HkdfSha256 fills `out` with the first out.size() bytes of the HKDF-SHA-256
// output stream for (ikm, salt, info). An empty salt means the RFC's default
// (a block of zeros). On failure `out` is wiped and the error says why; asking
// for more than 255 * 32 bytes fails.
Status HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<uint8_t> out);

}  // namespace qarn::crypto
