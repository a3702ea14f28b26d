// The wide loops of string_scan.h. The AVX2 functions are compiled for AVX2
// alone (a target attribute, so the rest of the program stays baseline
// x86-64) and only ever called when the processor reports it.
#include "worker/json/string_scan.h"

#include <atomic>

#if defined(QARN_JSON_HAVE_SSE2) && defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// Not on Windows: the 64-bit ABI aligns the stack to 16 bytes, and the
// compiler may spill 32-byte vectors with aligned moves.
#define QARN_JSON_HAVE_AVX2 1
#include <immintrin.h>
#define QARN_AVX2 __attribute__((target("avx2")))
#endif

namespace qarn::json::internal {
namespace {

ScanLevel DetectLevel() {
#if defined(QARN_JSON_HAVE_AVX2)
  if (__builtin_cpu_supports("avx2")) return ScanLevel::kAvx2;
#endif
#if defined(QARN_JSON_HAVE_SSE2)
  return ScanLevel::kSse2;
#else
  return ScanLevel::kScalar;
#endif
}

constexpr int kUnset = -1;
std::atomic<int> g_level{kUnset};

const unsigned char* FindStringSpecialScalar(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii) {
  while (p < end && IsPlainStringByte(*p, stopAtNonAscii)) ++p;
  return p;
}

// kEscapes[c] is SimpleEscape(c) as a table, for the loops below.
struct EscapeTable {
  unsigned char byte[256];
  constexpr EscapeTable() : byte{} {
    for (int c = 0; c < 256; ++c) byte[c] = static_cast<unsigned char>(SimpleEscape(static_cast<unsigned char>(c)));
  }
};
constexpr EscapeTable kEscapes;

// TakeSimpleEscape handles what stopped a plain run at `r`: a two-byte escape
// is decoded and the caller goes on (true); anything else ends the step.
inline bool TakeSimpleEscape(unsigned char*& r, const unsigned char* end, unsigned char*& w) {
  if (end - r < 2 || *r != '\\') return false;
  const unsigned char e = kEscapes.byte[r[1]];
  if (e == 0) return false;
  *w++ = e;
  r += 2;
  return true;
}

}  // namespace

ScanLevel BestScanLevel() {
  static const ScanLevel best = DetectLevel();
  return best;
}

ScanLevel CurrentScanLevel() {
  const int level = g_level.load(std::memory_order_relaxed);
  if (level != kUnset) return static_cast<ScanLevel>(level);
  return BestScanLevel();
}

ScanLevel SetScanLevel(ScanLevel level) {
  const ScanLevel best = BestScanLevel();
  if (static_cast<int>(level) > static_cast<int>(best)) level = best;
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
  return level;
}

#if defined(QARN_JSON_HAVE_SSE2)

const unsigned char* FindStringSpecialSse2(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii) {
  while (end - p >= 16) {
    const unsigned mask = StringSpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), stopAtNonAscii);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  return FindStringSpecialScalar(p, end, stopAtNonAscii);
}

const unsigned char* SkipSpaceSse2(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 16) {
    const unsigned mask = NonSpaceMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}

UnescapeStep UnescapeInPlaceSse2(unsigned char* r, const unsigned char* end, unsigned char* w) {
  for (;;) {
    if (r == w) {
      // Nothing to move yet: only look.
      r = w = const_cast<unsigned char*>(FindStringSpecialSse2(r, end, true));
    } else if (r - w >= 16) {
      // A whole vector can be stored behind the read position without
      // touching bytes not read yet, so the bytes are moved as they are
      // scanned, stops included (the bytes after a stop are rewritten later).
      for (;;) {
        if (end - r < 16) {
          while (r < end && IsPlainStringByte(*r, true)) *w++ = *r++;
          break;
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const unsigned mask = StringSpecialMask(v, true);
        if (mask == 0) {
          r += 16;
          w += 16;
          continue;
        }
        const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
        r += n;
        w += n;
        // An escape only widens the gap, so the loop goes on after one.
        if (!TakeSimpleEscape(r, end, w)) return {r, w};
      }
    } else {
      unsigned char* q = const_cast<unsigned char*>(FindStringSpecialSse2(r, end, true));
      std::memmove(w, r, static_cast<size_t>(q - r));
      w += q - r;
      r = q;
    }
    if (!TakeSimpleEscape(r, end, w)) return {r, w};
  }
}

#else  // no SSE2: the scalar reader is the only level

const unsigned char* FindStringSpecialSse2(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii) {
  return FindStringSpecialScalar(p, end, stopAtNonAscii);
}
const unsigned char* SkipSpaceSse2(const unsigned char* p, const unsigned char* end) {
  while (p < end && IsJsonSpace(*p)) ++p;
  return p;
}
UnescapeStep UnescapeInPlaceSse2(unsigned char* r, const unsigned char*, unsigned char* w) { return {r, w}; }

#endif

#if defined(QARN_JSON_HAVE_AVX2)

namespace {

QARN_AVX2 inline unsigned StringSpecialMask32(__m256i v, bool stopAtNonAscii) {
  __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_min_epu8(v, control_max), v));
  unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
  if (stopAtNonAscii) mask |= static_cast<unsigned>(_mm256_movemask_epi8(v));
  return mask;
}

QARN_AVX2 inline unsigned NonSpaceMask32(__m256i v) {
  __m256i sp = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
  sp = _mm256_or_si256(sp, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')),
                                           _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r'))));
  return ~static_cast<unsigned>(_mm256_movemask_epi8(sp));
}

}  // namespace

QARN_AVX2 const unsigned char* FindStringSpecialAvx2(const unsigned char* p, const unsigned char* end,
                                                     bool stopAtNonAscii) {
  while (end - p >= 32) {
    const unsigned mask = StringSpecialMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), stopAtNonAscii);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return FindStringSpecialSse2(p, end, stopAtNonAscii);
}

QARN_AVX2 const unsigned char* SkipSpaceAvx2(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 32) {
    const unsigned mask = NonSpaceMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return SkipSpaceSse2(p, end);
}

QARN_AVX2 UnescapeStep UnescapeInPlaceAvx2(unsigned char* r, const unsigned char* end, unsigned char* w) {
  for (;;) {
    if (r == w) {
      r = w = const_cast<unsigned char*>(FindStringSpecialAvx2(r, end, true));
    } else if (r - w >= 32) {
      for (;;) {
        if (end - r < 32) {
          while (r < end && IsPlainStringByte(*r, true)) *w++ = *r++;
          break;
        }
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
        const unsigned mask = StringSpecialMask32(v, true);
        if (mask == 0) {
          r += 32;
          w += 32;
          continue;
        }
        const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
        r += n;
        w += n;
        if (!TakeSimpleEscape(r, end, w)) return {r, w};
      }
    } else if (r - w >= 16 && end - r >= 16) {
      // Until the gap reaches a whole wide vector, 16-byte steps move.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      const unsigned mask = StringSpecialMask(v, true);
      if (mask == 0) {
        r += 16;
        w += 16;
        continue;
      }
      const unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
      r += n;
      w += n;
    } else {
      unsigned char* q = const_cast<unsigned char*>(FindStringSpecialAvx2(r, end, true));
      std::memmove(w, r, static_cast<size_t>(q - r));
      w += q - r;
      r = q;
    }
    if (!TakeSimpleEscape(r, end, w)) return {r, w};
  }
}

#else

const unsigned char* FindStringSpecialAvx2(const unsigned char* p, const unsigned char* end, bool stopAtNonAscii) {
  return FindStringSpecialSse2(p, end, stopAtNonAscii);
}
const unsigned char* SkipSpaceAvx2(const unsigned char* p, const unsigned char* end) { return SkipSpaceSse2(p, end); }
UnescapeStep UnescapeInPlaceAvx2(unsigned char* r, const unsigned char* end, unsigned char* w) {
  return UnescapeInPlaceSse2(r, end, w);
}

#endif

}  // namespace qarn::json::internal
