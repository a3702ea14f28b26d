// The reader's bulk scanning levels against the byte-at-a-time reference:
// validation, Parse and ParseInPlace at the SSE2 and AVX2 levels must give
// exactly what the scalar level gives (the same value, or the same error
// kind, message and offset), and the quick validator and the structural
// index must each accept exactly what the reference accepts. Every input is also read as the body of a
// string, raw and escaped, so long strings full of escapes (an encode body's
// input_json) reach the in-place decoder's wide paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "worker/json/quick_validate.h"
#include "worker/json/reader.h"
#include "worker/json/string_scan.h"
#include "worker/json/structural_index.h"
#include "worker/json/writer.h"
#include "json_value.h"

namespace {

using namespace qarn;
using json::internal::ScanLevel;

template <class T>
void CheckSameOutcome(const Result<T>& ref, const Result<T>& got, std::string_view what, ScanLevel level) {
  FUZZ_CHECK(ref.has_value() == got.has_value(), "%.*s at level %d", static_cast<int>(what.size()), what.data(),
             static_cast<int>(level));
  if (ref) return;
  FUZZ_CHECK(ref.error().message == got.error().message && ref.error().offset == got.error().offset &&
                 ref.error().kind == got.error().kind,
             "%.*s at level %d: '%s' at %llu, reference '%s' at %llu", static_cast<int>(what.size()), what.data(),
             static_cast<int>(level), got.error().message.c_str(),
             static_cast<unsigned long long>(got.error().offset.value_or(0)), ref.error().message.c_str(),
             static_cast<unsigned long long>(ref.error().offset.value_or(0)));
}

struct Outcome {
  Status valid;
  Result<json::Value> parsed;
  Result<json::Value> inPlace;
};

Outcome ReadAt(ScanLevel level, std::string_view text) {
  json::internal::SetScanLevel(level);
  Outcome o{json::validateStrictJSONBytes(text), json::Parse(text), Fail("unset")};
  std::string copy(text);
  o.inPlace = json::ParseInPlace(copy);
  if (o.inPlace) {
    // Borrowed strings point into `copy`: keep an owned copy of the value.
    std::string rendered;
    fuzz::Render(*o.inPlace, rendered);
    o.inPlace = json::Parse(rendered);
  }
  return o;
}

void Differential(std::string_view text) {
  const Outcome ref = ReadAt(ScanLevel::kScalar, text);
  FUZZ_CHECK(json::internal::QuickValidate(text, ScanLevel::kScalar) == ref.valid.has_value(), "quick at level 0");
  for (ScanLevel level : {ScanLevel::kSse2, ScanLevel::kAvx2}) {
    if (json::internal::SetScanLevel(level) != level) break;  // not on this processor
    const Outcome got = ReadAt(level, text);
    FUZZ_CHECK(json::internal::QuickValidate(text, level) == ref.valid.has_value(), "quick at level %d", int(level));
    FUZZ_CHECK(json::internal::StructuralValidate(text, level) == ref.valid.has_value(), "index at level %d",
               int(level));
    CheckSameOutcome(ref.valid, got.valid, "validate", level);
    CheckSameOutcome(ref.parsed, got.parsed, "Parse", level);
    CheckSameOutcome(ref.inPlace, got.inPlace, "ParseInPlace", level);
    if (ref.parsed) FUZZ_CHECK(fuzz::Same(*ref.parsed, *got.parsed), "Parse value at level %d", int(level));
    if (ref.inPlace) FUZZ_CHECK(fuzz::Same(*ref.inPlace, *got.inPlace), "ParseInPlace value at level %d", int(level));
  }
  json::internal::SetScanLevel(ScanLevel::kAvx2);
}

// IndexAcrossChunks holds the structural index to the reference with the
// text moved to start just before the edge of a 2 KiB chunk, so a short input
// puts its strings, escapes and numbers across every kind of edge the index
// has (the amount of padding comes from the input's length).
void IndexAcrossChunks(std::string_view text) {
  std::string moved(2048 - 64 + text.size() % 97, ' ');
  moved += text;
  json::internal::SetScanLevel(ScanLevel::kScalar);
  const bool valid = json::validateStrictJSONBytes(moved).has_value();
  for (ScanLevel level : {ScanLevel::kSse2, ScanLevel::kAvx2}) {
    if (json::internal::SetScanLevel(level) != level) break;
    FUZZ_CHECK(json::internal::StructuralValidate(moved, level) == valid, "index across chunks at level %d",
               int(level));
  }
  json::internal::SetScanLevel(ScanLevel::kAvx2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  Differential(text);
  IndexAcrossChunks(text);
  Differential("[\"" + std::string(text) + "\"]");
  std::string escaped = "{\"input_json\":";
  json::AppendQuoted(escaped, text);
  escaped += '}';
  Differential(escaped);
  return 0;
}
