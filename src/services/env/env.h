// Deployment environment of the process: where it runs (addresses, data
// centre, host name, pod) and what it is (service name, cluster, stage).
// Nothing here fails: whatever cannot be found is "-" or the stated default.
//
// The process starts the library once with Start(), before the metrics and
// logging libraries; the free functions below then answer from that state.
// Tests build their own Environment from fake HostSources.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/env/deployment.h"
#include "services/env/deployment_data.h"
#include "services/env/host_sources.h"
#include "services/env/ip_address.h"
#include "services/env/net2.h"
#include "services/env/segments.h"

namespace qarn::env {

// The values the metrics client puts in its global tags.
struct MetricsTagValues {
  bool in_container_platform = false;
  std::string pod_name;   // PodName, "-" when not set
  std::string psm;        // KPX_PSM as set ("" when not)
  std::string stage;      // KPX_STAGE as set ("" when not)
  std::string pod_ip;     // GetPodIP()
  std::string dc;         // GetDC()
  std::string host;       // GetHost()
  std::string cluster;    // Cluster
  std::string host_ipv6;  // HostIPV6() when HasIPV6(), else ""
};

// How often the segment tables are read again.
inline constexpr std::chrono::seconds kSegmentRefreshPeriod{300};

class Environment {
 public:
  // Reads the deployment values. The host's interfaces and the segment
  // tables are read on first use: a netlink dump and four file reads that a
  // short-lived process mostly never needs.
  explicit Environment(HostSources sources);

  const DeploymentValues& Values() const { return values_; }
  const DeploymentData& Data() const { return data_; }
  const std::vector<IPBytes>& PrivateIPs() const {
    ensureHost();
    return private_ips_;
  }

  std::string HostIPV4() const;
  std::string HostIPV6() const;
  std::string HostIP() const;
  bool HasIPV6() const;

  bool IsPrivateIP(const IPBytes& ip) const { return ranges_.IsPrivateIP(ip); }
  // IDC is worked out on the first call and kept for the life of the object.
  std::string IDC();
  std::string GetIDCFromHost(std::string_view text) const {
    ensureHost();
    return tables_.LookupHost(text);
  }
  std::string GetPodIP() const;
  std::string GetHost() const;
  std::string GetDC();
  std::string HostIPToHost(std::string_view text) const;

  MetricsTagValues MetricsTags();

  // LoadSegmentTables reads both segment tables again (IPv4 first) and
  // replaces them.
  void LoadSegmentTables() const;
  const SegmentTables& Tables() const {
    ensureHost();
    return tables_;
  }

 private:
  std::string computeIDC() const;
  // ensureHost reads the interfaces and the segment tables once, on whichever
  // thread first needs them.
  void ensureHost() const;

  HostSources src_;
  DeploymentData data_;
  PrivateRanges ranges_;
  DeploymentValues values_;
  mutable std::once_flag host_once_;
  mutable std::vector<platform::NetInterface> ifaces_;
  mutable std::vector<IPBytes> private_ips_;
  mutable SegmentTables tables_;
  mutable std::optional<IPBytes> local_v4_, local_v6_;
  std::string container_v4_text_, container_v6_text_;
  std::optional<IPBytes> container_v4_, container_v6_;
  std::mutex idc_mu_;
  std::optional<std::string> idc_;
};

// Start builds the process-wide Environment from the real host (once; later
// calls return the same one) and starts the refresh of its segment tables.
Environment& Start();

// The process-wide helpers; each starts the library first if needed.
const DeploymentValues& Values();
std::string HostIPV4();
std::string HostIPV6();
std::string HostIP();
bool HasIPV6();
bool IsPrivateIP(const IPBytes& ip);
std::string IDC();
std::string GetIDCFromHost(std::string_view text);
std::string GetPodIP();
std::string GetHost();
std::string GetDC();
std::string HostIPToHost(std::string_view text);
MetricsTagValues MetricsTags();

}  // namespace qarn::env
