// The structural index pass. Each 64-byte block is reduced to bit masks, one
// bit a byte:
//
//   escaped    bytes after a backslash that starts an escape (in a run of
//              backslashes the first, third, fifth... do; a run may go on
//              from the previous block, which passes on whether its last
//              backslash escapes this block's first byte);
//   in_string  the bytes from an opening quote up to (not including) its
//              closing quote: the prefix XOR of the quotes that are not
//              escaped, flipped when the block starts inside a string;
//   tokens     what the grammar looks at: brackets, ':' and ',' outside
//              strings, opening quotes, and the first byte of each run of
//              other bytes outside strings (numbers and literals, or errors).
//
// Inside strings the masks check everything the grammar would: a control
// byte is an error, and every escaped byte must make an escape. Numbers and
// literals are matched where their first byte is, and must end where the
// run ends (at whitespace, ',' ']' or '}'), so no byte outside a string is
// left unjudged. Blocks are indexed a chunk at a time into a small buffer,
// and the grammar walks the chunk's tokens before the next chunk is indexed,
// so nothing of the size of the text is allocated.
//
// Why this accepts exactly what the quick validator accepts: on a valid text
// every mask is what it says, and the walk sees the grammar's own tokens in
// order. On an invalid text the masks are right up to the first bad byte
// (each bit depends only on the bytes before it), so the walk, the string
// checks or the number and literal matching stop there; what the masks say
// after it does not matter, as the text is rejected in any case.
#include "worker/json/structural_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "worker/json/quick_validate.h"
#include "worker/json/reader.h"
#include "worker/json/token_scan.h"

#if defined(QARN_JSON_HAVE_SSE2) && defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// As in string_scan.cc: not on Windows, whose ABI does not align the stack
// for 32-byte spills.
#define QARN_INDEX_HAVE_AVX2 1
#include <immintrin.h>
#define QARN_INDEX_AVX2 __attribute__((target("avx2,pclmul")))
#endif

namespace qarn::json::internal {

#if defined(QARN_JSON_HAVE_SSE2)
namespace {

constexpr size_t kBlockBytes = 64;
constexpr size_t kChunkBytes = 32 * kBlockBytes;
constexpr size_t kChunkBlocks = kChunkBytes / kBlockBytes;

struct BlockMasks {
  uint64_t quote;
  uint64_t backslash;
  uint64_t control;     // below 0x20
  uint64_t space;       // ' ', '\t', '\n', '\r'
  uint64_t structural;  // '{' '}' '[' ']' ':' ','; at the AVX2 level also 0x0C and 0x1A (below)
};

// What one block hands to the next, and what the text ends with.
struct IndexState {
  uint64_t escaped_next = 0;  // 1 when the next block's first byte is escaped
  uint64_t in_string = 0;     // all ones when the next block starts inside a string
  uint64_t scalar_last = 0;   // 1 when the last byte was part of a number or literal run
  uint64_t errors = 0;        // non-zero once a string held a control byte or a bad escape
};

// What a token starts, for the walk's one dispatch per value.
enum ValueKind : uint8_t { kNoValue, kObjectStart, kArrayStart, kStringStart, kNumber, kTrue, kFalse, kNull };

// escape_kind[c]: 1 when "\c" is a two-byte escape, 2 for 'u', 0 otherwise.
// ends_scalar[c]: what may follow a number or literal.
struct ByteTables {
  uint8_t escape_kind[256];
  bool ends_scalar[256];
  ValueKind value_kind[256];
  constexpr ByteTables() : escape_kind{}, ends_scalar{}, value_kind{} {
    for (int c = 0; c < 256; ++c) escape_kind[c] = SimpleEscape(static_cast<unsigned char>(c)) != 0 ? 1 : 0;
    escape_kind[unsigned{'u'}] = 2;
    for (unsigned char c : {' ', '\t', '\n', '\r', ',', ']', '}'}) ends_scalar[c] = true;
    value_kind[unsigned{'{'}] = kObjectStart;
    value_kind[unsigned{'['}] = kArrayStart;
    value_kind[unsigned{'"'}] = kStringStart;
    value_kind[unsigned{'-'}] = kNumber;
    for (unsigned c = '0'; c <= '9'; ++c) value_kind[c] = kNumber;
    value_kind[unsigned{'t'}] = kTrue;
    value_kind[unsigned{'f'}] = kFalse;
    value_kind[unsigned{'n'}] = kNull;
  }
};
constexpr ByteTables kTables;

// EscapedBytes returns the block's escaped bytes and hands on whether the
// next block's first byte is one. A run of backslashes starting at an even
// position is found by adding its first bit to it (the carry clears the
// run); in such a run the even positions start escapes, in the others the
// odd ones. A first byte escaped from the previous block starts nothing.
__attribute__((always_inline)) inline uint64_t EscapedBytes(uint64_t backslash, IndexState& s) {
  constexpr uint64_t kEven = 0x5555555555555555ull;
  const uint64_t carried = s.escaped_next;
  const uint64_t bs = backslash & ~carried;
  if (bs == 0) {
    s.escaped_next = 0;
    return carried;
  }
  const uint64_t run_starts = bs & ~(bs << 1);
  const uint64_t even_runs = bs & ~(bs + (run_starts & kEven));
  const uint64_t starts = (even_runs & kEven) | (bs & ~even_runs & ~kEven);
  s.escaped_next = starts >> 63;
  return (starts << 1) | carried;
}

// EscapesValid checks that every escaped byte makes an escape. `block` holds
// the block's bytes (a padded copy for the last one), `at` is where the block
// starts in the text: the four hex digits of a \u escape may lie in the next
// block, so they are read from the text. A byte escaped past the end of the
// text is padding, which makes no escape.
inline bool EscapesValid(uint64_t escaped, const unsigned char* block, const unsigned char* at,
                         const unsigned char* end) {
  do {
    const int i = __builtin_ctzll(escaped);
    const uint8_t kind = kTables.escape_kind[block[i]];
    if (kind != 1 && (kind == 0 || !HasHex4(at + i + 1, end))) return false;
    escaped &= escaped - 1;
  } while (escaped != 0);
  return true;
}

// BlockTokens finishes a block: `in_string` is the prefix XOR of its
// unescaped quotes, already flipped by the state it started in.
__attribute__((always_inline)) inline uint64_t BlockTokens(const BlockMasks& m, uint64_t escaped, uint64_t in_string,
                                                          IndexState& s) {
  s.in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
  s.errors |= m.control & in_string;
  const uint64_t opening = m.quote & ~escaped & in_string;
  const uint64_t scalar = ~(m.space | m.structural | m.quote | in_string);
  const uint64_t scalar_starts = scalar & ~((scalar << 1) | s.scalar_last);
  s.scalar_last = scalar >> 63;
  return (m.structural & ~in_string) | opening | scalar_starts;
}

inline uint64_t PrefixXorShift(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// ChunkBlock returns the block at `at` (offset `offset` of the chunk) to
// classify: the text itself, or for the last, short block a copy padded
// with spaces (which make no token and close nothing).
inline const unsigned char* ChunkBlock(const unsigned char* at, const unsigned char* end, unsigned char* tail) {
  if (static_cast<size_t>(end - at) >= kBlockBytes) return at;
  std::memset(tail, ' ', kBlockBytes);
  std::memcpy(tail, at, static_cast<size_t>(end - at));
  return tail;
}

inline uint64_t Movemask16(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

// ClassifySse2At adds the masks of the 16 bytes at p to m, from bit `shift`.
__attribute__((always_inline)) inline void ClassifySse2At(const unsigned char* p, int shift, BlockMasks& m) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  m.quote |= Movemask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))) << shift;
  m.backslash |= Movemask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))) << shift;
  m.control |= Movemask16(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v)) << shift;
  const __m128i sp =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
  m.space |= Movemask16(sp) << shift;
  // c | 0x20 is '{' for '[' and '{' alone, and '}' for ']' and '}'.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i st = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('{')), _mm_cmpeq_epi8(lower, _mm_set1_epi8('}'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
  m.structural |= Movemask16(st) << shift;
}

inline BlockMasks ClassifySse2(const unsigned char* p) {
  BlockMasks m{};
  ClassifySse2At(p, 0, m);
  ClassifySse2At(p + 16, 16, m);
  ClassifySse2At(p + 32, 32, m);
  ClassifySse2At(p + 48, 48, m);
  return m;
}

// A fill indexes the blocks of the chunk of up to kChunkBytes at `chunk`:
// tokens[i] has a bit for each token of block i. Returns the number of
// blocks.
using FillFn = size_t (*)(const unsigned char* chunk, const unsigned char* end, IndexState& s, uint64_t* tokens);

size_t FillSse2(const unsigned char* chunk, const unsigned char* end, IndexState& state, uint64_t* tokens) {
  IndexState s = state;  // in registers for the loop
  const size_t n = std::min(static_cast<size_t>(end - chunk), kChunkBytes);
  alignas(16) unsigned char tail[kBlockBytes];
  for (size_t offset = 0; offset < n; offset += kBlockBytes) {
    const unsigned char* block = ChunkBlock(chunk + offset, end, tail);
    const BlockMasks m = ClassifySse2(block);
    const uint64_t escaped = EscapedBytes(m.backslash, s);
    if (escaped != 0 && !EscapesValid(escaped, block, chunk + offset, end)) s.errors = 1;
    const uint64_t in_string = PrefixXorShift(m.quote & ~escaped) ^ s.in_string;
    *tokens++ = BlockTokens(m, escaped, in_string, s);
  }
  state = s;
  return (n + kBlockBytes - 1) / kBlockBytes;
}

#if defined(QARN_INDEX_HAVE_AVX2)

QARN_INDEX_AVX2 inline uint64_t Mask64(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// Whitespace and structural characters by a 16-entry table indexed by the
// low four bits (a byte with its top bit set looks up 0). The entry is the
// one character with those low bits that belongs; unused entries hold a
// byte whose own low bits differ, or 0 where every candidate has 0x20 set.
// For the structural characters the table is looked up with c | 0x20, which
// folds '[' onto '{' and ']' onto '}', and also 0x0C onto ',' and 0x1A onto
// ':': those two are control bytes, an error in a string and a token no
// grammar rule accepts outside one, so they change no outcome.
QARN_INDEX_AVX2 inline BlockMasks ClassifyAvx2(const unsigned char* p) {
  const __m256i space_table = _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0,  //
                                               ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, '\r', 0, 0);
  const __m256i structural_table = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0,  //
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ':', '{', ',', '}', 0, 0);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i lo_lower = _mm256_or_si256(lo, fold);
  const __m256i hi_lower = _mm256_or_si256(hi, fold);
  BlockMasks m;
  m.quote = Mask64(_mm256_cmpeq_epi8(lo, quote), _mm256_cmpeq_epi8(hi, quote));
  m.backslash = Mask64(_mm256_cmpeq_epi8(lo, backslash), _mm256_cmpeq_epi8(hi, backslash));
  m.control = Mask64(_mm256_cmpeq_epi8(_mm256_min_epu8(lo, control_max), lo),
                     _mm256_cmpeq_epi8(_mm256_min_epu8(hi, control_max), hi));
  m.space = Mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(space_table, lo), lo),
                   _mm256_cmpeq_epi8(_mm256_shuffle_epi8(space_table, hi), hi));
  m.structural = Mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(structural_table, lo_lower), lo_lower),
                        _mm256_cmpeq_epi8(_mm256_shuffle_epi8(structural_table, hi_lower), hi_lower));
  return m;
}

// The prefix XOR is a carry-less multiplication by all ones.
QARN_INDEX_AVX2 inline uint64_t PrefixXorClmul(uint64_t x) {
  const __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

QARN_INDEX_AVX2 size_t FillAvx2(const unsigned char* chunk, const unsigned char* end, IndexState& state,
                                uint64_t* tokens) {
  IndexState s = state;  // in registers for the loop
  const size_t n = std::min(static_cast<size_t>(end - chunk), kChunkBytes);
  alignas(32) unsigned char tail[kBlockBytes];
  for (size_t offset = 0; offset < n; offset += kBlockBytes) {
    const unsigned char* block = ChunkBlock(chunk + offset, end, tail);
    const BlockMasks m = ClassifyAvx2(block);
    const uint64_t escaped = EscapedBytes(m.backslash, s);
    if (escaped != 0 && !EscapesValid(escaped, block, chunk + offset, end)) s.errors = 1;
    const uint64_t in_string = PrefixXorClmul(m.quote & ~escaped) ^ s.in_string;
    *tokens++ = BlockTokens(m, escaped, in_string, s);
  }
  state = s;
  return (n + kBlockBytes - 1) / kBlockBytes;
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul");
  return has;
}

#endif  // QARN_INDEX_HAVE_AVX2

FillFn FillFor(ScanLevel level) {
#if defined(QARN_INDEX_HAVE_AVX2)
  // Every processor with AVX2 has PCLMULQDQ; should one not, the SSE2 fill
  // gives the same index.
  if (level == ScanLevel::kAvx2 && HasClmul()) return FillAvx2;
#else
  (void)level;
#endif
  return FillSse2;
}

// ScalarEnds: a number or literal ended at q, which must be the end of its
// run of bytes outside a string.
inline bool ScalarEnds(const unsigned char* q, const unsigned char* end) {
  return q == end || kTables.ends_scalar[*q];
}

// Chunks indexes the text a chunk at a time for the walk.
struct Chunks {
  const unsigned char* text;
  const unsigned char* end;
  FillFn fill;
  size_t next = 0;  // offset of the chunk to index next
  IndexState state;
  uint64_t masks[kChunkBlocks];
};

// IndexNextChunk indexes the next chunk into c.masks, sets `offset` to
// where it starts and returns its number of blocks: 0 at the end of the
// text, or once a string was found bad (the text is rejected then).
__attribute__((noinline)) size_t IndexNextChunk(Chunks& c, size_t& offset) {
  const size_t size = static_cast<size_t>(c.end - c.text);
  if (c.next == size || c.state.errors != 0) return 0;
  offset = c.next;
  c.next += std::min(size - c.next, kChunkBytes);
  return c.fill(c.text + offset, c.end, c.state, c.masks);
}

// WalkIndex runs the grammar over the tokens, indexing the text a chunk at
// a time as the walk needs them.
bool WalkIndex(const unsigned char* const text, const unsigned char* const end, FillFn fill) {
  enum : uint8_t { kArray = 0, kObject = 1 };
  uint8_t stack[kMaxDepth];
  int depth = 0;
  Chunks chunks{text, end, fill, 0, {}, {}};
  // The walk's place: the tokens of the block at `block` not walked yet,
  // and the blocks of the chunk after it.
  uint64_t bits = 0;
  size_t block = 0;
  const uint64_t* next_mask = chunks.masks;
  const uint64_t* masks_end = chunks.masks;
  const unsigned char* tok;

  // QARN_INDEX_NEXT moves `tok` to the next token, or rejects when there
  // is none. Starting a chunk, `block` is set one block before it, as the
  // loop steps forward before it looks (for the first chunk that wraps
  // around below zero, and back).
#define QARN_INDEX_NEXT()                                                     \
  do {                                                                        \
    while (bits == 0) {                                                       \
      if (next_mask == masks_end) {                                           \
        size_t chunk = 0;                                                     \
        const size_t blocks = IndexNextChunk(chunks, chunk);                  \
        if (blocks == 0) return false;                                        \
        next_mask = chunks.masks;                                             \
        masks_end = chunks.masks + blocks;                                    \
        block = chunk - kBlockBytes;                                          \
      }                                                                       \
      bits = *next_mask++;                                                    \
      block += kBlockBytes;                                                   \
    }                                                                         \
    tok = text + block + static_cast<unsigned>(__builtin_ctzll(bits));       \
    bits &= bits - 1;                                                         \
  } while (0)

  QARN_INDEX_NEXT();
value:
  switch (kTables.value_kind[*tok]) {
    case kObjectStart:
      if (depth == kMaxDepth) return false;
      stack[depth++] = kObject;
      QARN_INDEX_NEXT();
      if (*tok == '}') {
        --depth;
        goto after_value;
      }
      goto key;
    case kArrayStart:
      if (depth == kMaxDepth) return false;
      stack[depth++] = kArray;
      QARN_INDEX_NEXT();
      if (*tok == ']') {
        --depth;
        goto after_value;
      }
      goto value;
    case kStringStart:
      goto after_value;
    case kNumber: {
      const unsigned char* q = SkipNumber(tok, end);
      if (q == nullptr || !ScalarEnds(q, end)) return false;
      goto after_value;
    }
    case kTrue:
      if (!HasWord(tok, end, "true", 4) || !ScalarEnds(tok + 4, end)) return false;
      goto after_value;
    case kFalse:
      if (!HasWord(tok, end, "false", 5) || !ScalarEnds(tok + 5, end)) return false;
      goto after_value;
    case kNull:
      if (!HasWord(tok, end, "null", 4) || !ScalarEnds(tok + 4, end)) return false;
      goto after_value;
    case kNoValue:
      return false;
  }
  return false;

key:
  if (*tok != '"') return false;
  QARN_INDEX_NEXT();
  if (*tok != ':') return false;
  QARN_INDEX_NEXT();
  goto value;

after_value:
  if (depth == 0) {
    // Nothing but whitespace may follow, and every string must have closed
    // with nothing wrong in it.
    if (bits != 0) return false;
    for (;;) {
      while (next_mask != masks_end) {
        if (*next_mask++ != 0) return false;
      }
      size_t chunk = 0;
      const size_t blocks = IndexNextChunk(chunks, chunk);
      if (blocks == 0) break;
      next_mask = chunks.masks;
      masks_end = chunks.masks + blocks;
    }
    const IndexState& state = chunks.state;
    return state.errors == 0 && state.in_string == 0 && state.escaped_next == 0;
  }
  QARN_INDEX_NEXT();
  if (*tok == ',') {
    QARN_INDEX_NEXT();
    if (stack[depth - 1] == kObject) goto key;
    goto value;
  }
  if (*tok == (stack[depth - 1] == kObject ? '}' : ']')) {
    --depth;
    goto after_value;
  }
  return false;

#undef QARN_INDEX_NEXT
}

}  // namespace
#endif  // QARN_JSON_HAVE_SSE2

bool StructuralValidate(std::string_view text, ScanLevel level) {
#if defined(QARN_JSON_HAVE_SSE2)
  if (static_cast<int>(level) > static_cast<int>(BestScanLevel())) level = BestScanLevel();
  if (level != ScanLevel::kScalar) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return WalkIndex(p, p + text.size(), FillFor(level));
  }
#endif
  return QuickValidate(text, level);
}

}  // namespace qarn::json::internal
