// The byte layout of a metrics agent message: the numbers the builder
// (FlatMessage) writes and the reader (decoded::DecodeMessage) checks, named
// once. The layout itself is drawn in flat_message.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "services/metrics_codec/wire.h"

namespace qarn::metrics_codec {

enum class CodecVersion : uint8_t { kV3 = 3, kV4 = 4 };

inline constexpr uint64_t kMessageMagic = 0x6D65747269637332ull;

// Header flags: the default, and the bit added when dc and host are set.
inline constexpr int32_t kDefaultFlags = 3;
inline constexpr int32_t kDcHostFlag = 4;

// Header: where the fields filled in after the header is written stand.
inline constexpr size_t kBodyOffsetAt = 9;     // u32 body offset (= header length)
inline constexpr size_t kBodyLengthAt = 13;    // u32 body length
inline constexpr size_t kRawBodyLengthAt = 18; // u32: version 4 the body length, version 3 0
// Header bytes besides its strings: version 3 has four str (tenant, account,
// project, SDK version), version 4 two str (tenant, SDK version) and the
// count of its tag list.
inline constexpr size_t kHeaderFixedV3 = 54;
inline constexpr size_t kHeaderFixedV4 = 62;
constexpr size_t HeaderFixedSize(CodecVersion v) { return v == CodecVersion::kV3 ? kHeaderFixedV3 : kHeaderFixedV4; }

// Block: where its length and measurement count stand (both filled in when
// the block closes), and its bytes besides the name and the fields: 21 in
// version 3, 29 with version 4's block time.
inline constexpr size_t kBlockLengthAt = 0;
inline constexpr size_t kBlockCountAt = 4;
inline constexpr size_t kBlockFixedV3 = 21;
inline constexpr size_t kBlockFixedV4 = 29;
constexpr size_t BlockFixedSize(CodecVersion v) { return v == CodecVersion::kV3 ? kBlockFixedV3 : kBlockFixedV4; }
// A field declaration besides its name: the name's length and a value type.
inline constexpr size_t kFieldFixed = 5;

// Measurement: the smallest one (tag hash, tag count, version 4's index
// count, value count), and one value (its size, 8, then an f64).
inline constexpr size_t kMeasurementFixedV3 = 12;
inline constexpr size_t kMeasurementFixedV4 = 16;
inline constexpr uint32_t kValueBytes = 8;
inline constexpr size_t kValueSize = 4 + kValueBytes;

// Metric types of a block (the SDK's kinds carry the same numbers).
namespace mtype {
inline constexpr MType kStore = 1;
inline constexpr MType kRateCounter = 2;
inline constexpr MType kCounter = 3;
inline constexpr MType kMeter = 4;
inline constexpr MType kTimer = 5;
inline constexpr MType kHistogram = 6;
inline constexpr MType kMultiFields = 7;
inline constexpr MType kDeltaCounter = 8;
}  // namespace mtype

// The values of a timer and of a delta counter, in the order they are
// written, by the names of their fields ("<stat>" in a block of their own,
// "<field>:<stat>" in a multi-field block, "<metric>.<stat>" as separate
// stores).
inline constexpr std::string_view kTimerStats[] = {"min",   "max",   "avg",   "sum",   "counter",
                                                   "pct50", "pct90", "pct95", "pct99", "pct999"};
inline constexpr std::string_view kDeltaStats[] = {"delta", "rate", "counter"};
inline constexpr size_t kTimerStatCount = std::size(kTimerStats);
inline constexpr size_t kDeltaStatCount = std::size(kDeltaStats);

}  // namespace qarn::metrics_codec
