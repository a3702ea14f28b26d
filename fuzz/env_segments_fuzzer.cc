// Segment lines of both families, merged into tables. Every merged table is
// sorted with disjoint ranges and no two touching ranges of one data centre,
// and each address near a range edge gets the data centre of the most
// specific network holding it (of equal networks, the later line).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/env/segments.h"
#include "fuzz_check.h"

namespace {

using namespace qarn::env;

template <typename K>
uint64_t low(const K& k) {
  if constexpr (std::is_same_v<K, uint32_t>) {
    return k;
  } else {
    return k.lo;
  }
}

template <typename K>
std::string expected(const std::vector<Segment<K>>& sorted, const K& key) {
  const std::string* best = nullptr;
  for (const auto& s : sorted) {
    if (s.start <= key && key <= s.end) best = &s.idc;
  }
  return best ? *best : "-";
}

template <typename K>
void check(std::vector<Segment<K>> input, K max) {
  auto table = MergeSegments(input);
  for (size_t i = 0; i < table.size(); ++i) {
    FUZZ_CHECK(table[i].start <= table[i].end);
    if (i > 0) {
      FUZZ_CHECK(table[i - 1].end < table[i].start);
      FUZZ_CHECK(!(table[i - 1].idc == table[i].idc && table[i - 1].end + 1 == table[i].start));
    }
  }
  std::stable_sort(input.begin(), input.end(), [](const Segment<K>& a, const Segment<K>& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::vector<K> probes;
  for (const auto& s : input) {
    probes.push_back(s.start);
    probes.push_back(s.end);
    if (s.start != K{}) probes.push_back(s.start - 1);
    if (s.end != max) probes.push_back(s.end + 1);
  }
  for (const K& p : probes) {
    FUZZ_CHECK(Lookup(table, p) == expected(input, p), "probe low word %llu",
               static_cast<unsigned long long>(low(p)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // the oracle is quadratic
  std::string_view text = qarn::fuzz::Text(data, size);
  // A form feed splits the input into the two files of a family.
  std::vector<std::string_view> files;
  size_t ff = text.find('\f');
  if (ff == std::string_view::npos) {
    files.push_back(text);
  } else {
    files.push_back(text.substr(0, ff));
    files.push_back(text.substr(ff + 1));
  }
  check(ParseIPv4Segments(files), ~uint32_t{0});
  check(ParseIPv6Segments(files), Uint128::Max());
  return 0;
}
