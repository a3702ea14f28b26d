// The vector checks of metric names and tag values against the tables, on
// every input.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "services/metrics_codec/chars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn::metrics_codec;
  const std::string_view s = qarn::fuzz::Text(data, size);
  FUZZ_CHECK(detail::IsValidNameSimd(s) == detail::IsValidNameTable(s));
  FUZZ_CHECK(detail::IsValidTagValueSimd(s) == detail::IsValidTagValueTable(s));
  FUZZ_CHECK(IsValidName(s) == detail::IsValidNameTable(s));
  FUZZ_CHECK(IsValidTagValue(s) == detail::IsValidTagValueTable(s));
  return 0;
}
