// Deployment: where the process runs, as far as the logging library needs to
// know. Filled once at start-up by whoever detects the environment; the
// library itself never looks at the host.
#pragma once

#include <string>

namespace qarn::logs {

struct Deployment {
  std::string psm{};       // the service's name
  std::string cluster{};
  std::string stage{};
  std::string env_name{};  // the service environment name
  std::string pod_name{};
  // Host addresses, each empty when unknown. The pod ones are the addresses
  // the container platform hands the process.
  std::string pod_ipv4{};
  std::string local_ipv4{};
  std::string pod_ipv6{};
  std::string local_ipv6{};
  bool in_container_platform = false;
};

// HostIPText picks the host address of the log line: the pod IPv4 address
// (on the container platform), the local IPv4 address, the pod IPv6 address
// (on the container platform), the local IPv6 address, else "-".
std::string HostIPText(const Deployment& d);

// LineTexts are the fixed prefix texts of every line, "-" when unknown.
struct LineTexts {
  std::string host_ip = "-";
  std::string cluster = "-";
  std::string stage = "-";

  static LineTexts From(const Deployment& d);
};

}  // namespace qarn::logs
