// Primitive encodings of the metrics agent messages and their readers.
//
// All integers are little-endian. A str is a u32 length and that many bytes
// (at most 255: longer strings are cut); a str array is a u32 count and that
// many str; a value array is a u32 count and, per value, the u32 8 and an f64.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::metrics_codec {

using MType = int8_t;

struct Tag {
  std::string Key;
  std::string Value;
  auto operator<=>(const Tag&) const = default;
};
using Tags = std::vector<Tag>;

struct Field {
  std::string Name;
  int8_t VType = 0;
  auto operator<=>(const Field&) const = default;
};

inline constexpr uint32_t kMaxEncodedString = 255;
inline constexpr uint32_t kMaxArrayEntries = 0x7FFFFFFF;

// 32-bit FNV-1a.
inline constexpr uint32_t kFnvOffset = 0x811C9DC5u;
inline constexpr uint32_t kFnvPrime = 16777619u;
inline uint32_t FnvAdd(uint32_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
  return h;
}
inline uint32_t HashName(std::string_view name) { return FnvAdd(kFnvOffset, name); }
// Key and value bytes of every tag in order (as written, so at most 255 bytes
// each), no separators; no tags hash to 0.
uint32_t HashTags(const Tags& tags);

// Writes one single-line notice on the process's diagnostic stream (standard
// error). Bytes that would break the line are shown as \xNN.
void DiagLine(std::string_view text);
// Printable form of untrusted bytes for notices and error texts.
std::string Printable(std::string_view bytes);

// Encoders append to `out`. EncodeStr cuts strings of 255 bytes or more to
// their first 255 bytes (and says so on the diagnostic stream).
void EncodeStr(Bytes& out, std::string_view s);
Status EncodeStrArray(Bytes& out, const std::vector<std::string_view>& strs);
Status EncodeFloatArray(Bytes& out, const std::vector<double>& values);
Status EncodeTags(Bytes& out, const Tags& tags);
// Length EncodeStr writes for `s` (its count field included).
inline size_t EncodedStrSize(std::string_view s) {
  return 4 + (s.size() > kMaxEncodedString ? kMaxEncodedString : s.size());
}
// Writes the i64 `v` over the 8 bytes at `pos` (which must be in range).
void FillBackInt64(Bytes& buf, size_t pos, int64_t v);
void FillBackUint32(Bytes& buf, size_t pos, uint32_t v);

// Readers of untrusted bytes. `pos` is advanced only on success.
Result<std::string_view> DecodeStr(ByteView in, size_t& pos);
// Reads a str array at the start of `in`; returns the bytes consumed.
Result<size_t> DecodeStrArray(ByteView in, std::vector<std::string_view>& out);
Result<Tags> BuildTsFromStrArray(const std::vector<std::string_view>& strs);
// Reads the tag hash and tags at the start of an encoded measurement.
struct MeasurementTags {
  uint32_t hash = 0;
  Tags tags;
  size_t consumed = 0;
};
Result<MeasurementTags> DecodeMetricMeasurementTs(ByteView measurement);

// Scratch buffers of 256 bytes lent from a shared pool.
Bytes NewPacket();
void PutPacket(Bytes&& packet);

}  // namespace qarn::metrics_codec
