// Bulk scanning for the reader: the reader spends most of its time between
// quotes and in runs of indentation, so plain bytes are skipped 16 or 32 at a
// time. Every routine here only moves past bytes the grammar accepts without
// a decision (plain string bytes, two-byte escapes, whitespace) and stops at
// anything else, so the byte-at-a-time code that follows takes every decision
// and reports every error exactly as it would alone.
//
// Three levels: kScalar is the byte-at-a-time reference, kSse2 (every x86-64)
// and kAvx2 (chosen at run time when the processor has it). Tests and the
// differential fuzz target run the reader at each level and compare.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QARN_JSON_HAVE_SSE2 1
#endif

namespace qarn::json::internal {

enum class ScanLevel : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

// BestScanLevel is the highest level this processor runs.
ScanLevel BestScanLevel();
// CurrentScanLevel is the level the reader uses: BestScanLevel unless
// SetScanLevel lowered it.
ScanLevel CurrentScanLevel();
// SetScanLevel makes the reader use `level`, or BestScanLevel if that is
// lower, and returns the level now in use. For tests and fuzz targets only:
// it is not synchronised with readers running on other threads.
ScanLevel SetScanLevel(ScanLevel level);

inline bool IsPlainStringByte(unsigned char c, bool stopAtNonAscii) {
  return c != '"' && c != '\\' && c >= 0x20 && !(stopAtNonAscii && c >= 0x80);
}

// SimpleEscape returns the byte a two-byte escape "\c" stands for, or 0 when
// c does not make one (\u escapes and invalid escapes are left to the reader).
constexpr char SimpleEscape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The wide loops, out of line: they run once a 16-byte step found no stop.
const unsigned char* FindStringSpecialSse2(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii);
const unsigned char* FindStringSpecialAvx2(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii);
const unsigned char* SkipSpaceSse2(const unsigned char* p, const unsigned char* end);
const unsigned char* SkipSpaceAvx2(const unsigned char* p, const unsigned char* end);

#if defined(QARN_JSON_HAVE_SSE2)
// StringSpecialMask has bit i set when byte i of v ends a plain run.
inline unsigned StringSpecialMask(__m128i v, bool stopAtNonAscii) {
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // v <= 0x1F (unsigned) exactly when min(v, 0x1F) == v.
  const __m128i control_max = _mm_set1_epi8(0x1F);
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
  if (stopAtNonAscii) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
  return mask;
}

// NonSpaceMask has bit i set when byte i of v is not JSON whitespace.
inline unsigned NonSpaceMask(__m128i v) {
  __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  sp = _mm_or_si128(sp, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  return ~static_cast<unsigned>(_mm_movemask_epi8(sp)) & 0xFFFFu;
}
#endif

// FindStringSpecial returns the first byte in [p, end) that ends a run of
// plain string bytes: '"', '\\' or a control byte below 0x20, and, when
// kStopAtNonAscii, any byte of 0x80 or above (so UTF-8 can be checked).
// Returns `end` when there is none. The first 16 bytes are looked at inline,
// so short runs never pay a call.
template <bool kStopAtNonAscii>
inline const unsigned char* FindStringSpecial(const unsigned char* p, const unsigned char* end, ScanLevel level) {
#if defined(QARN_JSON_HAVE_SSE2)
  if (level != ScanLevel::kScalar && end - p >= 16) {
    const unsigned mask = StringSpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), kStopAtNonAscii);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
    return level == ScanLevel::kAvx2 ? FindStringSpecialAvx2(p, end, kStopAtNonAscii)
                                     : FindStringSpecialSse2(p, end, kStopAtNonAscii);
  }
#else
  (void)level;
#endif
  while (p < end && IsPlainStringByte(*p, kStopAtNonAscii)) ++p;
  return p;
}

inline bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// SkipSpace returns the first byte in [p, end) that is not whitespace, or
// `end`.
inline const unsigned char* SkipSpace(const unsigned char* p, const unsigned char* end, ScanLevel level) {
  // Most gaps are empty or one byte; indentation is where the wide loop pays.
  if (p == end || *p > ' ' || !IsJsonSpace(*p)) return p;
  ++p;
#if defined(QARN_JSON_HAVE_SSE2)
  if (level != ScanLevel::kScalar && end - p >= 16) {
    const unsigned mask = NonSpaceMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
    return level == ScanLevel::kAvx2 ? SkipSpaceAvx2(p, end) : SkipSpaceSse2(p, end);
  }
#else
  (void)level;
#endif
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}

// UnescapeStep is where UnescapeInPlace stopped: `read` at the byte it left
// to the reader (or the end of the text), `write` where the next decoded
// byte goes.
struct UnescapeStep {
  unsigned char* read;
  unsigned char* write;
};

// UnescapeInPlace decodes a string body over itself, from `read` (the next
// source byte) to `write` (the next decoded byte, never after `read`): plain
// ASCII bytes are moved down and two-byte escapes replaced by their byte. It
// stops at the closing quote and at anything that needs the reader: a control
// byte, a byte of 0x80 or above, a \u or invalid escape, a backslash at the
// end of the text, or the end itself. A stop after a quote or a plain byte is
// not a decision: the reader judges that byte exactly as it would have.
UnescapeStep UnescapeInPlaceSse2(unsigned char* read, const unsigned char* end, unsigned char* write);
UnescapeStep UnescapeInPlaceAvx2(unsigned char* read, const unsigned char* end, unsigned char* write);
inline UnescapeStep UnescapeInPlace(unsigned char* read, const unsigned char* end, unsigned char* write,
                                    ScanLevel level) {
  if (level == ScanLevel::kAvx2) return UnescapeInPlaceAvx2(read, end, write);
  if (level == ScanLevel::kSse2) return UnescapeInPlaceSse2(read, end, write);
  return {read, write};
}

}  // namespace qarn::json::internal
