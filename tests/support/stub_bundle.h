// The bundle the stub encoder linked into the worker makes of any input.
#pragma once

#include "common/bytes.h"

namespace qarn::testing {

// StubBundle is the stub encoder's whole output: the length prefix 8
// (u32 little-endian), then the bundle tag "\0asm".
const Bytes& StubBundle();

}  // namespace qarn::testing
