// Fixed key material of the fuzz targets and their seed corpora. Seeds are
// sealed with these values, so the targets can open them.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace qarn::fuzz {

inline constexpr std::array<uint8_t, 32> kArtifactDekBytes = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
    0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
inline constexpr std::array<uint8_t, 8> kArtifactSaltBytes = {'f', 'u', 'z', 'z', 's', 'a', 'l', 't'};

inline const ByteView kArtifactDek(kArtifactDekBytes);
inline const ByteView kArtifactSalt(kArtifactSaltBytes);

}  // namespace qarn::fuzz
