// Parse on arbitrary bytes; an accepted document written back as compact JSON
// parses to the same value, and writing that value again is stable.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "json/reader.h"
#include "json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto v = json::Parse(fuzz::Text(data, size));
  if (!v) return 0;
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
