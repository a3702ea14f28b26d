// Bulk scanning of JSON string bodies: the reader spends most of its time
// between quotes, so plain bytes are skipped 16 at a time.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qarn::json::internal {

// FindStringSpecial returns the first byte in [p, end) that ends a run of
// plain string bytes: '"', '\\' or a control byte below 0x20, and, when
// kStopAtNonAscii, any byte of 0x80 or above (so UTF-8 can be checked).
// Returns `end` when there is none.
template <bool kStopAtNonAscii>
inline const unsigned char* FindStringSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // v <= 0x1F (unsigned) exactly when min(v, 0x1F) == v.
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (kStopAtNonAscii) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) return p;
    ++p;
  }
  return p;
}

}  // namespace qarn::json::internal
