// Base64 with the exact acceptance rules request bodies rely on. Library
// decoders differ on whitespace and padding, so the rules are implemented
// here: whole quanta of alphabet characters take a table-driven fast path,
// and anything else (line breaks, padding, errors) goes through a quantum
// decoder that reports the byte offset of the first offending character.
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace qarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint32_t kBad = 0x80000000u;  // set in the fast tables for non-alphabet bytes

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// kShifted[k][c] is the 6-bit value of c already moved to its place in a
// 24-bit group for position k of a quantum, or kBad.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeShiftedTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      t[k][c] = kDecode[c] == kInvalid ? kBad : uint32_t(kDecode[c]) << (18 - 6 * k);
    }
  }
  return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> kShifted = MakeShiftedTables();

inline bool IsLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

Error IllegalAt(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// DecodeQuantum decodes the next quantum starting at src[si], skipping line
// breaks. It writes up to 3 bytes to dst and sets *written. A quantum ended by
// padding must be the last thing in the text apart from line breaks.
Status DecodeQuantum(const uint8_t* src, size_t len, size_t& si, uint8_t* dst, size_t* written) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  *written = 0;
  for (int j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return {};
      return Fail(IllegalAt(si - static_cast<size_t>(j)));  // the quantum needs padding
    }
    const uint8_t in = src[si++];
    const uint8_t v = kDecode[in];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=') return Fail(IllegalAt(si - 1));
    switch (j) {
      case 0:
      case 1:
        return Fail(IllegalAt(si - 1));  // padding cannot start a quantum or follow one character
      case 2:
        // One '=' seen; a second must follow, line breaks aside.
        while (si < len && IsLineBreak(src[si])) ++si;
        if (si == len) return Fail(IllegalAt(len));
        if (src[si] != '=') return Fail(IllegalAt(si - 1));
        ++si;
        break;
      default:
        break;
    }
    while (si < len && IsLineBreak(src[si])) ++si;
    if (si < len) return Fail(IllegalAt(si));  // data after padding
    dlen = j;
    break;
  }
  const uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
  const uint8_t bytes[3] = {uint8_t(val >> 16), uint8_t(val >> 8), uint8_t(val)};
  for (int i = 0; i < dlen - 1; ++i) dst[i] = bytes[i];
  *written = static_cast<size_t>(dlen - 1);
  return {};
}

}  // namespace

Result<Bytes> DecodeBase64(std::string_view text, size_t spareCapacity) {
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  Bytes out;
  out.reserve(len / 4 * 3 + spareCapacity);  // every 4 input characters give at most 3 bytes
  // Bytes are decoded into a small cache-resident block and appended in
  // bulk: the output is written once, instead of being zero-filled first.
  constexpr size_t kBlock = 12 * 1024;
  uint8_t block[kBlock + 3];
  size_t n = 0;
  size_t si = 0;
  while (si < len) {
    if (n >= kBlock) {
      out.insert(out.end(), block, block + n);
      n = 0;
    }
    if (len - si >= 4) {
      const uint32_t x = kShifted[0][src[si]] | kShifted[1][src[si + 1]] |
                         kShifted[2][src[si + 2]] | kShifted[3][src[si + 3]];
      if ((x & kBad) == 0) {
        block[n] = uint8_t(x >> 16);
        block[n + 1] = uint8_t(x >> 8);
        block[n + 2] = uint8_t(x);
        n += 3;
        si += 4;
        continue;
      }
    }
    size_t written = 0;
    if (Status st = DecodeQuantum(src, len, si, block + n, &written); !st) {
      return tl::unexpected<Error>(std::move(st.error()));
    }
    n += written;
  }
  out.insert(out.end(), block, block + n);
  return out;
}

std::string EncodeBase64(ByteView data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  char* d = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 0x3F];
    *d++ = kAlphabet[(v >> 6) & 0x3F];
    *d++ = kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
    *d++ = kAlphabet[v >> 18];
    *d++ = kAlphabet[(v >> 12) & 0x3F];
    *d++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *d++ = '=';
  }
  return out;
}

}  // namespace qarn
