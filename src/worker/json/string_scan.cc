// The wide loops of string_scan.h. The AVX2 functions are compiled for AVX2
// alone (a target attribute, so the rest of the program stays baseline
// x86-64) and only ever called when the processor reports it.
#include "worker/json/string_scan.h"

#include <atomic>

#include "worker/json/utf8.h"

#if defined(QARN_JSON_HAVE_SSE2) && defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// Not on Windows: the 64-bit ABI aligns the stack to 16 bytes, and the
// compiler may spill 32-byte vectors with aligned moves.
#define QARN_JSON_HAVE_AVX2 1
#include <immintrin.h>
#define QARN_AVX2 __attribute__((target("avx2,popcnt")))
#endif

namespace qarn::json::internal {
namespace {

ScanLevel DetectLevel() {
#if defined(QARN_JSON_HAVE_AVX2)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return ScanLevel::kAvx2;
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

// kSqueeze.order[m] is the byte shuffle that moves the bytes of an 8-byte
// group whose bits are set in m to its front, in order.
struct SqueezeTable {
  uint64_t order[256];
  constexpr SqueezeTable() : order{} {
    for (unsigned m = 0; m < 256; ++m) {
      uint64_t o = 0;
      unsigned n = 0;
      for (unsigned i = 0; i < 8; ++i) {
        if ((m >> i) & 1) o |= uint64_t{i} << (8 * n++);
      }
      for (; n < 8; ++n) o |= uint64_t{0x80} << (8 * n);  // unused: zero
      order[m] = o;
    }
  }
};
constexpr SqueezeTable kSqueeze;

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

// DecodeBlock32 decodes the 32 source bytes at r, escapes included, to w
// (before r: an escape was decoded already), and returns how many source
// bytes it took: 32, or 31 when the last byte starts an escape whose letter
// is in the next block. When something in the block needs the reader it
// takes the bytes before it and sets `stopped`. Nothing at or after r + 32
// is read or written, and no byte not taken is changed.
//
// A backslash starts an escape unless the byte before it started one, so in
// a run of backslashes the first, third, fifth... start escapes: which ones
// depends on whether the run starts at an even or odd position, and a run
// starting at an even position is found by adding its first bit to the run
// (the carry clears it). The escaped letters are decoded through a 16-entry
// table (the index is a perfect hash of the eight letters), and the
// backslashes are squeezed out 8 bytes at a time with a table of byte
// shuffles.
QARN_AVX2 __attribute__((always_inline)) inline unsigned DecodeBlock32(const unsigned char* r, unsigned char*& w_out,
                                                                      bool& stopped) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  constexpr uint64_t kOdd = ~kEven;
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
  const uint64_t bs = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
  const uint32_t quote = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
  const uint32_t control =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v)));
  const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
  unsigned char* w = w_out;  // a local: stores through the text do not make the compiler reload it

  uint32_t stop = quote | control | high;
  uint64_t starts = 0;
  uint32_t escaped = 0;
  __m256i decoded = v;
  if (bs != 0) {
    const uint64_t run_starts = bs & ~(bs << 1);
    const uint64_t even_runs = bs & ~(bs + (run_starts & kEven));
    starts = (even_runs & kEven) | (bs & ~even_runs & kOdd);
    escaped = static_cast<uint32_t>(starts << 1);  // bit 32 (the next block's byte) dropped

    // Decoded letters, or 0 where a byte is not one of the eight.
    const __m256i hash = _mm256_and_si256(_mm256_add_epi8(_mm256_srli_epi16(v, 1), _mm256_srli_epi16(v, 3)),
                                          _mm256_set1_epi8(0x0F));
    const __m256i letters =
        _mm256_setr_epi8('"', '"', '"', '"', 'n', '"', '"', 'r', 't', '\\', '"', '"', '/', 'b', '"', 'f', '"', '"', '"',
                         '"', 'n', '"', '"', 'r', 't', '\\', '"', '"', '/', 'b', '"', 'f');
    const __m256i values = _mm256_setr_epi8(0, 0, 0, 0, '\n', '"', 0, '\r', '\t', '\\', 0, 0, '/', '\b', 0, '\f', 0, 0,
                                            0, 0, '\n', '"', 0, '\r', '\t', '\\', 0, 0, '/', '\b', 0, '\f');
    const __m256i is_letter = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(letters, hash), v);
    const uint32_t bad_letter = escaped & ~static_cast<uint32_t>(_mm256_movemask_epi8(is_letter));
    // An escaped quote does not end the string; a letter that does not make
    // a two-byte escape stops at its backslash.
    stop = (quote & ~escaped) | control | high | (bad_letter >> 1);

    // Expand the escaped-letter bits to bytes and put each decoded letter
    // in place of the letter.
    const __m256i bit_bytes = _mm256_shuffle_epi8(
        _mm256_set1_epi32(static_cast<int>(escaped)),
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i is_escaped = _mm256_cmpeq_epi8(_mm256_and_si256(bit_bytes, bit), bit);
    decoded = _mm256_blendv_epi8(v, _mm256_and_si256(_mm256_shuffle_epi8(values, hash), is_letter), is_escaped);
  }

  unsigned taken = 32;
  uint32_t keep = ~static_cast<uint32_t>(starts);
  if (stop != 0) {
    // No escape spans the stop (a bad letter stops at its backslash), so
    // the bytes before it decode on their own. The stores below reach up to
    // 32 bytes past w, so they are used only when that is all behind the
    // stop; otherwise the few bytes are decoded one by one.
    stopped = true;
    taken = static_cast<unsigned>(__builtin_ctz(stop));
    if (r + taken < w + 32) {
      for (const unsigned char* s = r; s < r + taken;) {
        if (*s == '\\') {
          *w++ = kEscapes.byte[s[1]];
          s += 2;
        } else {
          *w++ = *s++;
        }
      }
      w_out = w;
      return taken;
    }
    keep &= (1u << taken) - 1;
  } else if (bs == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), v);
    w_out = w + 32;
    return 32;
  } else if ((starts >> 31) & 1) {
    // Its backslash is not kept, and the next block starts with it. The
    // stores end before it: the last one starts at most 24 bytes after w,
    // which is before r.
    taken = 31;
  }

  const __m128i halves[2] = {_mm256_castsi256_si128(decoded), _mm256_extracti128_si256(decoded, 1)};
  for (int h = 0; h < 2; ++h) {
    const unsigned m0 = (keep >> (16 * h)) & 0xFF;
    const unsigned m1 = (keep >> (16 * h + 8)) & 0xFF;
    const __m128i order = _mm_set_epi64x(static_cast<long long>(kSqueeze.order[m1] + 0x0808080808080808ull),
                                         static_cast<long long>(kSqueeze.order[m0]));
    const __m128i packed = _mm_shuffle_epi8(halves[h], order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), packed);
    w += __builtin_popcount(m0);
    _mm_storeh_pd(reinterpret_cast<double*>(w), _mm_castsi128_pd(packed));
    w += __builtin_popcount(m1);
  }
  w_out = w;
  return taken;
}

QARN_AVX2 UnescapeStep UnescapeInPlaceAvx2(unsigned char* r, const unsigned char* end, unsigned char* w) {
  for (;;) {
    if (r == w) {
      // Nothing to move yet: only look.
      r = w = const_cast<unsigned char*>(FindStringSpecialAvx2(r, end, true));
    } else {
      // Whole blocks, escapes and all, until something needs the reader. A
      // well-formed UTF-8 sequence is kept as it is, as the reader keeps it,
      // so text with some non-ASCII letters stays on this path.
      while (end - r >= 32) {
        bool stopped = false;
        r += DecodeBlock32(r, w, stopped);
        if (!stopped) continue;
        const size_t n = *r >= 0x80 ? Utf8SequenceLength(r, end) : 0;
        if (n == 0) return {r, w};
        for (size_t i = 0; i < n; ++i) *w++ = *r++;
      }
      while (r < end && IsPlainStringByte(*r, true)) *w++ = *r++;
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
