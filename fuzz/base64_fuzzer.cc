// DecodeBase64 on arbitrary text. Accepted text has the length its quanta
// promise, and its bytes re-encode to text that decodes to the same bytes and
// differs from the input only in skipped line breaks and ignored low bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const std::string_view text = fuzz::Text(data, size);
  auto decoded = DecodeBase64(text);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().message.rfind("illegal base64 data at input byte ", 0) == 0, "%s",
               decoded.error().message.c_str());
    return 0;
  }
  std::string stripped;
  for (char c : text) {
    if (c != '\r' && c != '\n') stripped += c;
  }
  FUZZ_CHECK(stripped.size() % 4 == 0);
  size_t pad = 0;
  while (pad < stripped.size() && stripped[stripped.size() - 1 - pad] == '=') ++pad;
  FUZZ_CHECK(pad <= 2);
  FUZZ_CHECK(decoded->size() == stripped.size() / 4 * 3 - pad);

  const std::string encoded = EncodeBase64(*decoded);
  FUZZ_CHECK(encoded.size() == stripped.size());
  // Only the last quantum may differ: its unused low bits are not carried over.
  if (!stripped.empty()) {
    FUZZ_CHECK(encoded.compare(0, encoded.size() - 4, stripped, 0, stripped.size() - 4) == 0);
  }
  auto again = DecodeBase64(encoded);
  FUZZ_CHECK(again.has_value() && *again == *decoded);
  return 0;
}
