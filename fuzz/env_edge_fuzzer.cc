// The edge machine description, matched by hand, agrees with the regular
// expressions it stands for.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "services/env/vendor_tags.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The regex oracle recurses per character; keep inputs short for it.
  if (size > 512) return 0;
  const std::string content(qarn::fuzz::Text(data, size));
  const std::string got = qarn::env::MatchEdgeDC(content);

  static const std::regex patterns[] = {
      std::regex("EDGE_MACHINE=edge-([^-\\t\\n\\f\\r ]+)-([^-\\t\\n\\f\\r ]+)"),
      std::regex("EDGE_MACHINE=external_edge-([^-\\t\\n\\f\\r ]+)-([^-\\t\\n\\f\\r ]+)"),
      std::regex("EDGE_MACHINE=internal_edge-([^-\\t\\n\\f\\r ]+)-([^-\\t\\n\\f\\r ]+)"),
  };
  std::string want;
  for (const auto& re : patterns) {
    std::smatch m;
    if (std::regex_search(content, m, re, std::regex_constants::match_continuous) && m[2].length() > 0) {
      want = m[2].str();
      break;
    }
  }
  FUZZ_CHECK(got == want, "got [%s] want [%s]", got.c_str(), want.c_str());
  return 0;
}
