/*
 * Builds the fixed log prefix texts from a Deployment, with "-" for empty values.
 */
#include "logs/deployment.h"

namespace qarn::logs {
namespace {

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string HostIPText(const Deployment& d) {
  // Outside the container platform a pod address is ignored even when set, and the search goes on
  // to the local one.
  if (d.in_container_platform && !d.pod_ipv4.empty()) return d.pod_ipv4;
  if (!d.local_ipv4.empty()) return d.local_ipv4;
  if (d.in_container_platform && !d.pod_ipv6.empty()) return d.pod_ipv6;
  if (!d.local_ipv6.empty()) return d.local_ipv6;
  return "-";
}

LineTexts LineTexts::From(const Deployment& d) {
  return LineTexts{HostIPText(d), orDash(d.cluster), orDash(d.stage)};
}

}  // namespace qarn::logs
