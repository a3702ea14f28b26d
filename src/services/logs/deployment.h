// Deployment: where the process runs, as far as the logging library needs to
// know. Filled once at start-up by whoever detects the environment; the
// library itself never looks at the host.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
  // When set, gives {local_ipv4, local_ipv6} instead of the fields above,
  // asked the first time a line needs the host address: listing the host's
  // interfaces costs system calls a process that never logs can skip.
  std::function<std::pair<std::string, std::string>()> local_ips{};
};

// HostIPText picks the host address of the log line: the pod IPv4 address
// (on the container platform), the local IPv4 address, the pod IPv6 address
// (on the container platform), the local IPv6 address, else "-".
std::string HostIPText(const Deployment& d);

// SharedText is a text given at construction or computed by its first
// reader (once, on any thread); copies share it.
class SharedText {
 public:
  SharedText(std::string text = "-");  // not explicit: a plain text converts
  static SharedText Computed(std::function<std::string()> compute);
  const std::string& get() const;

 private:
  struct State {
    std::once_flag once;
    std::function<std::string()> compute;
    std::string text;
  };
  std::shared_ptr<State> s_;
};

// LineTexts are the fixed prefix texts of every line, "-" when unknown.
struct LineTexts {
  SharedText host_ip;
  std::string cluster = "-";
  std::string stage = "-";

  static LineTexts From(const Deployment& d);
};

}  // namespace qarn::logs
