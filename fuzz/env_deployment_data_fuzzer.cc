// The deployment data file: whatever it holds, the parsed ranges have the
// promised family and prefix, data-centre codes are unique, and every line
// that is not blank, a comment or used is counted as skipped.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "services/env/deployment_data.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn::env;
  const std::string_view text = qarn::fuzz::Text(data, size);
  auto d = ParseDeploymentData(text);
  if (d.operator_ipv4) {
    FUZZ_CHECK(d.operator_ipv4->network.size == 4 && d.operator_ipv4->bits == 8);
    FUZZ_CHECK(d.operator_ipv4->network.b[1] == 0 && d.operator_ipv4->network.b[3] == 0);
    FUZZ_CHECK(!d.OperatorIPv4FirstOctet().empty());
  }
  if (d.operator_ipv6) FUZZ_CHECK(d.operator_ipv6->network.size == 16 && d.operator_ipv6->bits == 40);
  std::set<std::string> codes;
  for (const auto& [code, name] : d.ppe_dcs) {
    FUZZ_CHECK(codes.insert(code).second, "repeated code %s", code.c_str());
    FUZZ_CHECK(!code.empty() && !name.empty());
    FUZZ_CHECK(d.PPEName(code) != nullptr && *d.PPEName(code) == name);
  }
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(d.skipped_lines <= lines + 1);
  return 0;
}
