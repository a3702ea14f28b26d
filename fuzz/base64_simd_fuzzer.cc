// The Base64 decoder's AVX2 runs against the scalar reference, and decoding
// in place (plain, and with progress reports) and into given memory against
// decoding into a new buffer: the same bytes, or the same error; every byte a report calls final
// already holds its final value then. Besides the input itself, two texts made from it
// reach the wide path, which needs 32 alphabet characters in a row: its
// encoding, and the input mapped mostly onto the alphabet (high bytes keep
// their line breaks, padding and invalid characters, at any position).
#include <algorithm>
#include <cstddef>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "fuzz_check.h"

namespace {

using namespace qarn;
using internal::Base64Level;

// InPlaceAgrees decodes a copy of `text` over itself at the current level
// and compares with the reference result.
void InPlaceAgrees(std::string_view text, const Result<Bytes>& ref) {
  std::string copy(text);
  const auto n = DecodeBase64InPlace(copy);
  FUZZ_CHECK(ref.has_value() == n.has_value(), "in place, size %zu", text.size());
  if (!ref) {
    FUZZ_CHECK(ref.error().message == n.error().message, "in place: %s / %s", n.error().message.c_str(),
               ref.error().message.c_str());
    return;
  }
  FUZZ_CHECK(*n == ref->size() && std::equal(ref->begin(), ref->end(), reinterpret_cast<const uint8_t*>(copy.data())),
             "in place, size %zu", text.size());
}

// ProgressAgrees decodes a copy of `text` in place with progress reports
// every `step` bytes, keeping the bytes each report declared final as they
// were at that moment.
void ProgressAgrees(std::string_view text, const Result<Bytes>& ref, size_t step) {
  std::string copy(text);
  std::vector<uint8_t> seen;
  size_t last = 0;
  const auto n = DecodeBase64InPlace(copy, step, [&](size_t done) {
    FUZZ_CHECK(done >= last + step && done <= last + step + 24, "report %zu after %zu, step %zu", done, last, step);
    seen.insert(seen.end(), copy.begin() + static_cast<std::ptrdiff_t>(last),
                copy.begin() + static_cast<std::ptrdiff_t>(done));
    last = done;
  });
  FUZZ_CHECK(ref.has_value() == n.has_value(), "progress, size %zu", text.size());
  if (!ref) {
    FUZZ_CHECK(ref.error().message == n.error().message, "progress: %s / %s", n.error().message.c_str(),
               ref.error().message.c_str());
    return;
  }
  FUZZ_CHECK(*n == ref->size() && std::equal(ref->begin(), ref->end(), reinterpret_cast<const uint8_t*>(copy.data())),
             "progress, size %zu", text.size());
  FUZZ_CHECK(seen.size() <= ref->size(), "reported past the result");
  FUZZ_CHECK(std::equal(seen.begin(), seen.end(), ref->begin()), "a reported byte changed afterwards");
}

// IntoAgrees decodes `text` into a separate buffer with the documented room.
void IntoAgrees(std::string_view text, const Result<Bytes>& ref) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 32);
  const auto n = DecodeBase64Into(text, out.data());
  FUZZ_CHECK(ref.has_value() == n.has_value(), "into, size %zu", text.size());
  if (!ref) {
    FUZZ_CHECK(ref.error().message == n.error().message, "into: %s / %s", n.error().message.c_str(),
               ref.error().message.c_str());
    return;
  }
  FUZZ_CHECK(*n == ref->size() && std::equal(ref->begin(), ref->end(), out.begin()), "into, size %zu", text.size());
}

void InPlaceForms(std::string_view text, const Result<Bytes>& ref) {
  InPlaceAgrees(text, ref);
  IntoAgrees(text, ref);
  // Steps from one byte to past a wide run, chosen by the text.
  const size_t step = text.empty() ? 1 : 1 + static_cast<uint8_t>(text[0]) % 61;
  ProgressAgrees(text, ref, step);
}

void Differential(std::string_view text) {
  internal::SetBase64Level(Base64Level::kScalar);
  const auto ref = DecodeBase64(text, 3);
  InPlaceForms(text, ref);
  if (internal::SetBase64Level(Base64Level::kAvx2) != Base64Level::kAvx2) return;
  const auto got = DecodeBase64(text, 3);
  InPlaceForms(text, ref);
  FUZZ_CHECK(ref.has_value() == got.has_value(), "size %zu", text.size());
  if (!ref) {
    FUZZ_CHECK(ref.error().message == got.error().message, "%s / %s", got.error().message.c_str(),
               ref.error().message.c_str());
    return;
  }
  FUZZ_CHECK(*ref == *got, "size %zu", text.size());
  FUZZ_CHECK(got->capacity() >= got->size() + 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kSpecial[] = "=\r\n=-_ \x80\xff.%";
  const std::string_view text = fuzz::Text(data, size);
  Differential(text);
  Differential(EncodeBase64(fuzz::Input(data, size)));
  std::string mapped;
  mapped.reserve(size * 8);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    if (b >= 0xF4) {
      mapped += kSpecial[b - 0xF4];
    } else {
      // Each byte stands for a short run, so modest inputs make long texts.
      for (int k = 0; k <= (b >> 6); ++k) mapped += kAlphabet[(b + 17 * k) & 63];
    }
  }
  Differential(mapped);
  internal::SetBase64Level(Base64Level::kAvx2);
  return 0;
}
