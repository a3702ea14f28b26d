// Parse on arbitrary bytes; an accepted document written back as compact JSON
// parses to the same value, and writing that value again is stable.
// ParseInPlace on a copy of the bytes agrees with Parse: the same value, or
// the same error at the same offset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "worker/json/reader.h"
#include "json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto v = json::Parse(fuzz::Text(data, size));
  std::string buffer(fuzz::Text(data, size));
  auto inPlace = json::ParseInPlace(buffer);
  FUZZ_CHECK(v.has_value() == inPlace.has_value());
  if (!v) {
    FUZZ_CHECK(v.error().message == inPlace.error().message && v.error().offset == inPlace.error().offset, "%s",
               inPlace.error().message.c_str());
    return 0;
  }
  FUZZ_CHECK(fuzz::Same(*v, *inPlace));
  std::string once;
  fuzz::Render(*v, once);
  auto again = json::Parse(once);
  FUZZ_CHECK(again.has_value(), "%s\n%s", once.c_str(), again ? "" : again.error().message.c_str());
  FUZZ_CHECK(fuzz::Same(*v, *again), "%s", once.c_str());
  std::string twice;
  fuzz::Render(*again, twice);
  FUZZ_CHECK(once == twice, "%s\n%s", once.c_str(), twice.c_str());
  return 0;
}
