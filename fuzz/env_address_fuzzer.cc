// Address texts as they come from environment variables: parsing gives an
// address whose canonical text parses back to the same bytes, networks
// contain their own address, and host names and data-centre lookups derived
// from any text never fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/env/ip_address.h"
#include "services/env/segments.h"
#include "services/env/vendor_tags.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn::env;
  const std::string_view text = qarn::fuzz::Text(data, size);
  if (auto ip = ParseIP(text)) {
    FUZZ_CHECK(ip->size == 4 || ip->size == 16);
    std::string canonical = FormatIP(*ip);
    auto again = ParseIP(canonical);
    FUZZ_CHECK(again.has_value(), "%s", canonical.c_str());
    if (ip->size == 16 && IsIPv4(*ip)) {
      FUZZ_CHECK(To4(*ip) == *again);  // mapped addresses print dotted
    } else {
      FUZZ_CHECK(*again == *ip, "%s", canonical.c_str());
    }
  }
  if (auto net = ParseCIDR(text)) {
    FUZZ_CHECK(net->bits >= 0 && net->bits <= net->network.size * 8);
    FUZZ_CHECK(Contains(*net, net->network));
  }
  static const DeploymentData data_with_operator = ParseDeploymentData("operator_ipv4 33.0.0.0/8\n");
  FUZZ_CHECK(!HostIPToHost(text, data_with_operator).empty());
  static SegmentTables* tables = [] {
    auto* t = new SegmentTables();
    t->ReplaceV4(MergeSegments(ParseIPv4Segments({"10.0.0.0/8 a\n10.1.0.0/16 b\n"})));
    t->ReplaceV6(MergeSegments(ParseIPv6Segments({"fdbd::/16 c\n"})));
    return t;
  }();
  FUZZ_CHECK(!tables->LookupHost(text).empty());
  return 0;
}
