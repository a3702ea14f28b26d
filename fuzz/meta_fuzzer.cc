// decodeMeta on arbitrary text; an accepted envelope serializes to JSON that
// decodes back to the same envelope.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "worker/process/meta.h"

namespace {

bool SameMeta(const qarn::worker::meta& a, const qarn::worker::meta& b) {
  return a.Proto == b.Proto && a.ProtoVer == b.ProtoVer && a.Type == b.Type && a.ID == b.ID &&
         a.Method == b.Method && a.ContentType == b.ContentType && a.Status == b.Status && a.Error == b.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn;
  auto m = worker::decodeMeta(fuzz::Text(data, size));
  if (!m) return 0;
  const std::string json = m->ToJson();
  auto again = worker::decodeMeta(json);
  FUZZ_CHECK(again.has_value(), "%s\n%s", json.c_str(), again ? "" : again.error().message.c_str());
  FUZZ_CHECK(SameMeta(*m, *again), "%s", json.c_str());
  FUZZ_CHECK(again->ToJson() == json, "%s", json.c_str());
  return 0;
}
