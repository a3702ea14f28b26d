// Byte strings and fixed-width integer encodings shared by every binary format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline uint32_t LoadU32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadU64Le(const uint8_t* p) {
  return uint64_t(LoadU32Le(p)) | uint64_t(LoadU32Le(p + 4)) << 32;
}
inline uint32_t LoadU32Be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void StoreU32Le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void StoreU32Be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void AppendU32Le(Bytes& out, uint32_t v) {
  uint8_t b[4]; StoreU32Le(b, v); out.insert(out.end(), b, b + 4);
}
inline void AppendU64Le(Bytes& out, uint64_t v) {
  AppendU32Le(out, uint32_t(v)); AppendU32Le(out, uint32_t(v >> 32));
}
inline void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// ByteReader is a bounds-checked cursor over untrusted bytes. Every read
// either succeeds completely or returns false and leaves the cursor unchanged,
// so no read can run past the end and no length read from the input is trusted
// before it has been checked against what remains.
class ByteReader {
 public:
  explicit ByteReader(ByteView in) : in_(in) {}

  [[nodiscard]] bool U8(uint8_t* out) {
    if (in_.empty()) return false;
    *out = in_[0]; in_ = in_.subspan(1); return true;
  }
  [[nodiscard]] bool U16Be(uint16_t* out) {
    if (in_.size() < 2) return false;
    *out = static_cast<uint16_t>(in_[0] << 8 | in_[1]); in_ = in_.subspan(2); return true;
  }
  [[nodiscard]] bool U32Be(uint32_t* out) {
    if (in_.size() < 4) return false;
    *out = LoadU32Be(in_.data()); in_ = in_.subspan(4); return true;
  }
  [[nodiscard]] bool U32Le(uint32_t* out) {
    if (in_.size() < 4) return false;
    *out = LoadU32Le(in_.data()); in_ = in_.subspan(4); return true;
  }
  [[nodiscard]] bool U64Le(uint64_t* out) {
    if (in_.size() < 8) return false;
    *out = LoadU64Le(in_.data()); in_ = in_.subspan(8); return true;
  }
  [[nodiscard]] bool Bytes(size_t n, ByteView* out) {
    if (in_.size() < n) return false;
    *out = in_.first(n); in_ = in_.subspan(n); return true;
  }
  [[nodiscard]] bool Skip(size_t n) { ByteView ignored; return Bytes(n, &ignored); }

  // Uvarint reads a base-128 varint (low group first, high bit on every byte
  // but the last) of at most ten bytes; bits beyond the 64th are dropped.
  // kOverflow when ten bytes all carry the continuation bit, kTruncated when
  // the input ends inside the varint; the cursor moves only on kOk.
  enum class VarintStatus { kOk, kTruncated, kOverflow };
  [[nodiscard]] VarintStatus Uvarint(uint64_t* out) {
    uint64_t v = 0;
    for (size_t i = 0; i < 10; ++i) {
      if (i >= in_.size()) return VarintStatus::kTruncated;
      const uint8_t b = in_[i];
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        *out = v; in_ = in_.subspan(i + 1); return VarintStatus::kOk;
      }
    }
    return VarintStatus::kOverflow;
  }

  // Reads from the end, for trailers that are parsed backwards: each takes
  // the last bytes of what remains, with the same all-or-nothing rule.
  [[nodiscard]] bool BackU32Le(uint32_t* out) {
    if (in_.size() < 4) return false;
    *out = LoadU32Le(in_.data() + in_.size() - 4); in_ = in_.first(in_.size() - 4); return true;
  }
  [[nodiscard]] bool BackU64Le(uint64_t* out) {
    if (in_.size() < 8) return false;
    *out = LoadU64Le(in_.data() + in_.size() - 8); in_ = in_.first(in_.size() - 8); return true;
  }
  [[nodiscard]] bool BackBytes(size_t n, ByteView* out) {
    if (in_.size() < n) return false;
    *out = in_.last(n); in_ = in_.first(in_.size() - n); return true;
  }

  size_t remaining() const { return in_.size(); }
  bool empty() const { return in_.empty(); }
  ByteView rest() const { return in_; }

 private:
  ByteView in_;
};

}  // namespace qarn
