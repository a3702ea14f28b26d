// Decimal text of metric values and timestamps, written without the
// general-purpose formatter (this runs for every sample sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn::metrics {

// AppendFloat64 writes x with at most five fraction digits, truncated toward
// zero and without trailing zeros: 1.5 -> "1.5", 2.0000001 -> "2",
// -0.25 -> "-0.25". A value outside the 64-bit integer range writes "0".
void AppendFloat64(std::string& out, double x);
size_t FloatStrSize(double x);

// AppendInt64 writes v in decimal with a leading "-" when negative.
void AppendInt64(std::string& out, int64_t v);
size_t Int64StrSize(int64_t v);

}  // namespace qarn::metrics
