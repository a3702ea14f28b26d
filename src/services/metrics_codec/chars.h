// Character rules for metric names and tag values.
//
// Both checks run on every metric the SDK records, so they are table lookups
// (tables built at compile time) with a 16-byte SIMD path for longer
// strings. The SIMD path must agree with the tables on every input; the
// scalar and vector forms are exposed so a differential fuzz target and the
// benchmark can call each one directly.
#pragma once

#include <string_view>

namespace qarn::metrics_codec {

inline constexpr size_t kMaxNameLength = 255;

// IsValidName: 1 to 255 bytes of ASCII letters, digits and "_-.%:/".
bool IsValidName(std::string_view s);
// IsValidTagValue: 1 to 255 bytes of letters, digits and the 23 punctuation
// characters " !#$%&'+-./:;=?@[\]^_`~", not beginning or ending with a space.
bool IsValidTagValue(std::string_view s);

namespace detail {
bool IsValidNameTable(std::string_view s);
bool IsValidTagValueTable(std::string_view s);
// The vector forms take any length; below 16 bytes they use the tables.
bool IsValidNameSimd(std::string_view s);
bool IsValidTagValueSimd(std::string_view s);
// True when this build has a vector path (otherwise the *Simd forms are the tables).
bool HasSimd();
}  // namespace detail

}  // namespace qarn::metrics_codec
