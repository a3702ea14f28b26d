// validateStrictJSONBytes on arbitrary bytes. It must agree with Parse, the
// reader that builds values, on every input: the same verdict, and for a
// rejection the same message and error offset.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "worker/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  const std::string_view text = fuzz::Text(data, size);
  const Status valid = json::validateStrictJSONBytes(text);
  const Result<json::Value> parsed = json::Parse(text);
  FUZZ_CHECK(bool(valid) == bool(parsed), "validate: %s, parse: %s", valid ? "ok" : valid.error().message.c_str(),
             parsed ? "ok" : parsed.error().message.c_str());
  if (!valid) {
    FUZZ_CHECK(valid.error().message == parsed.error().message, "%s | %s", valid.error().message.c_str(),
               parsed.error().message.c_str());
    FUZZ_CHECK(valid.error().offset == parsed.error().offset);
    FUZZ_CHECK(valid.error().kind == parsed.error().kind);
    if (valid.error().offset) FUZZ_CHECK(*valid.error().offset <= size);
  }
  return 0;
}
