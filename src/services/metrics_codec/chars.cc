#include "services/metrics_codec/chars.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QARN_METRICS_SSE2 1
#endif

namespace qarn::metrics_codec {
namespace {

struct Tables {
  std::array<bool, 256> name{};
  std::array<bool, 256> tag_value{};
};

constexpr Tables BuildTables() {
  Tables t;
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    t.name[c] = alnum;
    t.tag_value[c] = alnum;
  }
  for (unsigned char c : std::string_view("_-.%:/")) t.name[c] = true;
  constexpr unsigned char kTagPunct[] = {0x20, 0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2B,
                                                0x2D, 0x2E, 0x2F, 0x3A, 0x3B, 0x3D, 0x3F, 0x40,
                                                0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x7E};
  for (unsigned char c : kTagPunct) t.tag_value[c] = true;
  return t;
}

// Built at compile time: ready before any static initialiser can ask.
constexpr Tables kTables = BuildTables();

bool AllIn(const std::array<bool, 256>& table, std::string_view s) {
  for (unsigned char c : s) {
    if (!table[c]) return false;
  }
  return true;
}

#if QARN_METRICS_SSE2
// Bytes of `x` inside [lo, hi], for 0 <= lo <= hi <= 0x7F. Bytes of 0x80 and
// above are negative as signed bytes and so fall outside every range.
inline __m128i InRange(__m128i x, char lo, char hi) {
  return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(char(lo - 1))),
                       _mm_cmplt_epi8(x, _mm_set1_epi8(char(hi + 1))));
}
inline __m128i Eq(__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); }

inline bool NameBlockOk(__m128i x) {
  // Folding case maps '@'..'_' onto '`'..0x7F, outside 'a'..'z', so only
  // letters land in the folded range.
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));
  __m128i ok = InRange(folded, 'a', 'z');
  ok = _mm_or_si128(ok, InRange(x, 0x2D, 0x3A));  // - . / 0-9 :
  ok = _mm_or_si128(ok, Eq(x, '%'));
  ok = _mm_or_si128(ok, Eq(x, '_'));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

inline bool TagValueBlockOk(__m128i x) {
  __m128i ok = InRange(x, 0x20, 0x21);
  ok = _mm_or_si128(ok, InRange(x, 0x23, 0x27));
  ok = _mm_or_si128(ok, Eq(x, 0x2B));
  ok = _mm_or_si128(ok, InRange(x, 0x2D, 0x3B));  // - . / 0-9 : ;
  ok = _mm_or_si128(ok, Eq(x, 0x3D));
  ok = _mm_or_si128(ok, InRange(x, 0x3F, 0x7A));  // ? @ A-Z [ \ ] ^ _ ` a-z
  ok = _mm_or_si128(ok, Eq(x, 0x7E));
  return _mm_movemask_epi8(ok) == 0xFFFF;
}

// Checks s (at least 16 bytes) in 16-byte blocks; the last block overlaps the
// one before it instead of reading past the end.
template <bool (*BlockOk)(__m128i)>
bool AllBlocksOk(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!BlockOk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
  }
  if (i < n) return BlockOk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  return true;
}
#endif

inline bool TagValueEdgesOk(std::string_view s) { return s.front() != ' ' && s.back() != ' '; }

}  // namespace

namespace detail {

bool IsValidNameTable(std::string_view s) {
  return !s.empty() && s.size() <= kMaxNameLength && AllIn(kTables.name, s);
}

bool IsValidTagValueTable(std::string_view s) {
  return !s.empty() && s.size() <= kMaxNameLength && TagValueEdgesOk(s) &&
         AllIn(kTables.tag_value, s);
}

bool IsValidNameSimd(std::string_view s) {
#if QARN_METRICS_SSE2
  if (s.size() >= 16) return s.size() <= kMaxNameLength && AllBlocksOk<NameBlockOk>(s);
#endif
  return IsValidNameTable(s);
}

bool IsValidTagValueSimd(std::string_view s) {
#if QARN_METRICS_SSE2
  if (s.size() >= 16) {
    return s.size() <= kMaxNameLength && TagValueEdgesOk(s) && AllBlocksOk<TagValueBlockOk>(s);
  }
#endif
  return IsValidTagValueTable(s);
}

bool HasSimd() {
#if QARN_METRICS_SSE2
  return true;
#else
  return false;
#endif
}

}  // namespace detail

bool IsValidName(std::string_view s) { return detail::IsValidNameSimd(s); }
bool IsValidTagValue(std::string_view s) { return detail::IsValidTagValueSimd(s); }

}  // namespace qarn::metrics_codec
