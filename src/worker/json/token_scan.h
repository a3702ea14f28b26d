// Numbers, literals and escapes as the validators match them: each helper
// returns the position after what it matched, or nullptr for anything it
// does not plainly accept. Shared by the quick validator and the structural
// index pass so both judge a token by the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qarn::json::internal {

inline bool IsDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool IsHex(unsigned char c) { return IsDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6; }

// SkipDigits returns the first byte in [p, end) that is not a decimal digit.
// Eight bytes at a time: byte b is a digit exactly when b ^ '0' is below 10;
// adding 0x76 sets the top bit of every byte that is not (a carry out of a
// non-digit byte only disturbs the bytes above it, and only the lowest
// non-digit counts).
inline const unsigned char* SkipDigits(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t t = x ^ 0x3030303030303030ull;
    const uint64_t nondigit = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
    if (nondigit != 0) return p + (__builtin_ctzll(nondigit) >> 3);
    p += 8;
  }
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

// SkipNumber: p is at '-' or a digit.
__attribute__((always_inline)) inline const unsigned char* SkipNumber(const unsigned char* p,
                                                                     const unsigned char* end) {
  if (*p == '-' && (++p == end || !IsDigit(*p))) return nullptr;
  p = *p == '0' ? p + 1 : SkipDigits(p + 1, end);
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    p = SkipDigits(p + 1, end);
  }
  if (p < end && (*p | 0x20) == 'e') {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    p = SkipDigits(p + 1, end);
  }
  return p;
}

inline bool HasWord(const unsigned char* p, const unsigned char* end, const char* word, size_t n) {
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, word, n) == 0;
}

// HasHex4 is true when the four bytes at p are hex digits and inside the text.
inline bool HasHex4(const unsigned char* p, const unsigned char* end) {
  return end - p >= 4 && IsHex(p[0]) && IsHex(p[1]) && IsHex(p[2]) && IsHex(p[3]);
}

}  // namespace qarn::json::internal
