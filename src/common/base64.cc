// Base64 with the exact acceptance rules request bodies rely on. Library
// decoders differ on whitespace and padding, so the rules are implemented
// here: whole quanta of alphabet characters take a table-driven fast path,
// and anything else (line breaks, padding, errors) goes through a quantum
// decoder that reports the byte offset of the first offending character.
#include "common/base64.h"

#include <array>
#include <atomic>
#include <cstdint>

#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
// Not on Windows: its 64-bit ABI aligns the stack to 16 bytes, and the
// compiler may spill 32-byte vectors with aligned moves.
#define QARN_BASE64_HAVE_AVX2 1
#include <immintrin.h>
#endif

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

using internal::Base64Level;

Base64Level BestLevel() {
#if defined(QARN_BASE64_HAVE_AVX2)
  static const Base64Level best = __builtin_cpu_supports("avx2") ? Base64Level::kAvx2 : Base64Level::kScalar;
  return best;
#else
  return Base64Level::kScalar;
#endif
}

std::atomic<int> g_level{-1};

[[maybe_unused]] Base64Level CurrentLevel() {
  const int level = g_level.load(std::memory_order_relaxed);
  return level < 0 ? BestLevel() : static_cast<Base64Level>(level);
}

#if defined(QARN_BASE64_HAVE_AVX2)
// DecodeRunsAvx2 decodes 32 characters at a time from src[si] while at least
// 32 remain and all of them are in the alphabet, writing 24 bytes per step to
// dst (which must have room for 8 more after the last step: stores are 32
// bytes wide) as long as fewer than `room` bytes have been written. Returns
// the bytes written; si ends at the first step it did not take. The method
// is the classic one: nibble lookups flag characters outside the alphabet,
// a third lookup gives the offset that maps each character to its value,
// and two multiply-adds pack four 6-bit values into three bytes.
__attribute__((target("avx2"))) size_t DecodeRunsAvx2(const uint8_t* src, size_t len, size_t& si, uint8_t* dst,
                                                       size_t room) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  size_t n = 0;
  while (len - si >= 32 && n < room) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n), bytes);
    n += 24;
    si += 32;
  }
  return n;
}
#endif

}  // namespace

namespace internal {

Base64Level SetBase64Level(Base64Level level) {
  if (static_cast<int>(level) > static_cast<int>(BestLevel())) level = BestLevel();
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
  return level;
}

}  // namespace internal

Result<Bytes> DecodeBase64(std::string_view text, size_t spareCapacity) {
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  Bytes out;
  out.reserve(len / 4 * 3 + spareCapacity);  // every 4 input characters give at most 3 bytes
  // Bytes are decoded into a small cache-resident block and appended in
  // bulk: the output is written once, instead of being zero-filled first.
  constexpr size_t kBlock = 12 * 1024;
  uint8_t block[kBlock + 32];  // a wide step may start just below kBlock and stores 32 bytes
  size_t n = 0;
  size_t si = 0;
#if defined(QARN_BASE64_HAVE_AVX2)
  const bool wide = CurrentLevel() == Base64Level::kAvx2;
#endif
  while (si < len) {
    if (n >= kBlock) {
      out.insert(out.end(), block, block + n);
      n = 0;
    }
#if defined(QARN_BASE64_HAVE_AVX2)
    if (wide && len - si >= 32) {
      n += DecodeRunsAvx2(src, len, si, block + n, kBlock - n);
      if (n >= kBlock) continue;
      if (si == len) break;
    }
#endif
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

// Decoding over the text itself (or into other memory): the output never overtakes the input (three
// bytes for every four characters read, none for a line break), and every
// step reads its characters before it writes, so nothing unread is
// overwritten; a wide step stores 32 bytes at most as far as the end of the
// 32 characters it has just read. Every write lands at or past the count of
// bytes written so far, so the bytes below that count are final: that is
// what a progress report publishes. `report` is called whenever the count
// has reached `next`; the plain decode passes a `next` it never reaches.
namespace {

template <typename Report>
Result<size_t> DecodeTo(const uint8_t* const src, const size_t len, uint8_t* const dst, size_t step, size_t next,
                        const Report& report) {
  size_t n = 0;
  size_t si = 0;
#if defined(QARN_BASE64_HAVE_AVX2)
  const bool wide = CurrentLevel() == Base64Level::kAvx2;
#endif
  while (si < len) {
    if (n >= next) {
      report(n);
      next = n + step;
    }
#if defined(QARN_BASE64_HAVE_AVX2)
    if (wide && len - si >= 32) {
      n += DecodeRunsAvx2(src, len, si, dst + n, next - n);
      if (si == len) break;
      if (n >= next) continue;
    }
#endif
    if (len - si >= 4) {
      const uint32_t x = kShifted[0][src[si]] | kShifted[1][src[si + 1]] |
                         kShifted[2][src[si + 2]] | kShifted[3][src[si + 3]];
      if ((x & kBad) == 0) {
        dst[n] = uint8_t(x >> 16);
        dst[n + 1] = uint8_t(x >> 8);
        dst[n + 2] = uint8_t(x);
        n += 3;
        si += 4;
        continue;
      }
    }
    uint8_t quantum[3];
    size_t written = 0;
    if (Status st = DecodeQuantum(src, len, si, quantum, &written); !st) {
      return tl::unexpected<Error>(std::move(st.error()));
    }
    for (size_t i = 0; i < written; ++i) dst[n + i] = quantum[i];
    n += written;
  }
  return n;
}

}  // namespace

Result<size_t> DecodeBase64InPlace(std::span<char> text) {
  auto* const p = reinterpret_cast<uint8_t*>(text.data());
  return DecodeTo(p, text.size(), p, 0, SIZE_MAX, [](size_t) {});
}

Result<size_t> DecodeBase64InPlace(std::span<char> text, size_t step,
                                   const std::function<void(size_t)>& progress) {
  if (step == 0) step = 1;
  auto* const p = reinterpret_cast<uint8_t*>(text.data());
  return DecodeTo(p, text.size(), p, step, step, progress);
}

Result<size_t> DecodeBase64Into(std::string_view text, uint8_t* out) {
  return DecodeTo(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, 0, SIZE_MAX, [](size_t) {});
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
