/*
 * Answers questions about the host and deployment of the process from environment variables, host
 * files and network interfaces. The constructor reads the deployment data and values; ensureHost
 * adds the interfaces, private addresses and segment tables once, when a call first needs them.
 * Lookups try their sources in order and stop at the first usable one. Start keeps one Environment
 * whose tables a periodic task reloads, and the free functions forward to it.
 */
#include "services/env/env.h"

#include <cctype>

#include "services/env/vendor_tags.h"
#include "platform/background.h"
#include "platform/host_file.h"

namespace qarn::env {
namespace {

const char* const kV4SegmentFiles[] = {"/opt/tmp/consul_agent/netsegment", "/opt/pylon/mervo/netsegment"};
const char* const kV6SegmentFiles[] = {"/opt/tmp/consul_agent/netsegment6", "/opt/pylon/mervo/netsegment6"};

// An unset variable, an unreadable file and an oversized one all give empty data. The path is used
// as it stands, without the root prefix of HostSources.
DeploymentData readDeploymentData(const HostSources& src) {
  std::string path = src.Getenv(kDeploymentDataVar);
  if (path.empty()) return {};
  auto text = platform::ReadHostFile(path, kMaxDeploymentDataBytes);
  if (!text) return {};
  return ParseDeploymentData(*text);
}

// Unreadable files are left out, so the result may hold fewer entries than there are paths, or
// none.
template <size_t N>
std::vector<std::string> readAll(const HostSources& src, const char* const (&paths)[N]) {
  std::vector<std::string> out;
  for (const char* p : paths) {
    auto content = src.ReadFile(p, kMaxSegmentFileBytes);
    if (content) out.push_back(std::move(*content));
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  // The cast is needed because isspace is undefined for negative char values other than EOF.
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The initializers depend on member order: data_ is read through src_, and ranges_ is built from
// data_, so the class must declare them in that order.
Environment::Environment(HostSources sources)
    : src_(std::move(sources)), data_(readDeploymentData(src_)), ranges_(data_) {
  values_ = ReadDeploymentValues(src_);
  if (values_.InContainerPlatform) {
    // The text is kept beside the parsed address because HostIPV4 returns it as given, without
    // requiring that it parses.
    container_v4_text_ = src_.Getenv("MY_HOST_IP");
    container_v6_text_ = src_.Getenv("MY_HOST_IPV6");
    container_v4_ = ParseIP(container_v4_text_);
    container_v6_ = ParseIP(container_v6_text_);
  }
}

void Environment::ensureHost() const {
  // Concurrent first callers wait here until the block has finished. The interfaces and local
  // addresses are written nowhere else, so reading them afterwards needs no lock.
  std::call_once(host_once_, [this] {
    // A failed listing leaves ifaces_ empty, and the remaining steps still run.
    if (auto ifaces = src_.Interfaces()) ifaces_ = std::move(*ifaces);
    private_ips_ = CollectPrivateIPs(ifaces_, ranges_);
    LoadSegmentTables();
    // On the container platform the local addresses stay unset, so HostIPV4 gives "" when
    // MY_HOST_IP is empty.
    if (values_.InContainerPlatform) return;
    for (const auto& ip : private_ips_) {
      if (IsIPv4(ip)) {
        if (!local_v4_) local_v4_ = ip;
      } else if (ip.size == 16) {
        if (!local_v6_) local_v6_ = ip;
      }
      if (local_v4_ && local_v6_) break;
    }
  });
}

void Environment::LoadSegmentTables() const {
  {
    auto files = readAll(src_, kV4SegmentFiles);
    // The views point into `files`, which must stay alive while they are parsed.
    std::vector<std::string_view> views(files.begin(), files.end());
    tables_.ReplaceV4(MergeSegments(ParseIPv4Segments(views)));
  }
  {
    auto files = readAll(src_, kV6SegmentFiles);
    std::vector<std::string_view> views(files.begin(), files.end());
    tables_.ReplaceV6(MergeSegments(ParseIPv6Segments(views)));
  }
}

std::string Environment::HostIPV4() const {
  if (values_.InContainerPlatform && !container_v4_text_.empty()) return container_v4_text_;
  ensureHost();
  return local_v4_ ? FormatIP(*local_v4_) : "";
}

std::string Environment::HostIPV6() const {
  if (values_.InContainerPlatform && !container_v6_text_.empty()) return container_v6_text_;
  ensureHost();
  return local_v6_ ? FormatIP(*local_v6_) : "";
}

std::string Environment::HostIP() const {
  std::string v4 = HostIPV4();
  return v4.empty() ? HostIPV6() : v4;
}

bool Environment::HasIPV6() const {
  // Goes by the parsed address, so a MY_HOST_IPV6 that does not parse does not count.
  if (values_.InContainerPlatform && container_v6_.has_value()) return true;
  ensureHost();
  return (values_.InContainerPlatform && container_v6_.has_value()) || local_v6_.has_value();
}

// Tries RUNTIME_IDC_NAME, then the datacenter file, then a segment table lookup of the host's
// address.
std::string Environment::computeIDC() const {
  std::string v = src_.Getenv("RUNTIME_IDC_NAME");
  if (!v.empty()) return v;
  if (auto dc = src_.ReadFile("/opt/tmp/consul_agent/datacenter", kMaxSmallHostFileBytes)) {
    std::string name = trimSpace(*dc);
    if (!name.empty()) return name;
  }
  std::string host = src_.Getenv("VORLK_HOST_IP");
  if (host.empty()) host = src_.Getenv("VORLK_HOST_IPV6");
  if (host.empty()) {
    ensureHost();
    for (const auto& iface : ifaces_) {
      // Only the first interface named eth0 is examined, and its first global unicast address is
      // taken; without one the result is "-".
      if (iface.name != "eth0") continue;
      for (const auto& addr : iface.addrs) {
        if (IsGlobalUnicast(addr.ip)) {
          host = FormatIP(addr.ip);
          break;
        }
      }
      break;
    }
  }
  if (!host.empty()) return GetIDCFromHost(host);
  return "-";
}

std::string Environment::IDC() {
  {
    std::lock_guard lock(idc_mu_);
    if (idc_) return *idc_;
  }
  // Computed outside the lock: two first callers may both compute it, and
  // the last one stores.
  std::string v = computeIDC();
  std::lock_guard lock(idc_mu_);
  // A "-" is kept as well, so a datacenter file that appears later is not noticed.
  idc_ = v;
  return v;
}

std::string Environment::GetPodIP() const {
  std::string v = src_.Getenv("MY_POD_IP");
  if (v.empty()) v = src_.Getenv("MY_POD_IPv6");
  return v.empty() ? "-" : v;
}

std::string Environment::GetHost() const {
  std::string name = src_.Getenv("HOSTNAME");
  if (IsVorlkHostname(name)) return name;
  // The system's name must pass the same check as HOSTNAME; failing both, the name is derived from
  // the host address.
  if (auto sys = src_.HostName(); sys && IsVorlkHostname(*sys)) return *sys;
  return HostIPToHost(HostIP());
}

std::string Environment::HostIPToHost(std::string_view text) const { return env::HostIPToHost(text, data_); }

// The sandbox name and the two override variables are returned untouched; names from the edge file
// or IDC go through OverwriteDCForPPE.
std::string Environment::GetDC() {
  if (!src_.Getenv("METRICS_SANDBOX").empty()) return "fake_sandbox";
  std::string v = src_.Getenv("METRICS_CLOUD_DC");
  if (!v.empty()) return v;
  v = src_.Getenv("VORLK_INJECT_DC");
  if (!v.empty()) return v;
  if (auto edge = src_.ReadFile("/opt/tmp/metric/edge.conf", kMaxSmallHostFileBytes)) {
    std::string dc = MatchEdgeDC(*edge);
    if (!dc.empty()) return OverwriteDCForPPE(dc, src_, data_);
  }
  return OverwriteDCForPPE(IDC(), src_, data_);
}

MetricsTagValues Environment::MetricsTags() {
  MetricsTagValues t;
  t.in_container_platform = values_.InContainerPlatform;
  t.pod_name = values_.PodName;
  // Read directly, so an unset variable stays "" here, while the PSM in Values() would fall back
  // to "-".
  t.psm = src_.Getenv("KPX_PSM");
  t.stage = src_.Getenv("KPX_STAGE");
  t.pod_ip = GetPodIP();
  t.dc = GetDC();
  t.host = GetHost();
  t.cluster = values_.Cluster;
  if (HasIPV6()) t.host_ipv6 = HostIPV6();
  return t;
}

Environment& Start() {
  // Leaked on purpose: the refresh thread uses it until the process ends,
  // and no destructor may run under it at exit.
  static Environment* const env = [] {
    auto* e = new Environment(HostSources{});
    // Only the segment tables are refreshed; the interfaces and a stored IDC stay as first read.
    platform::StartPeriodicTask("env segment refresh", kSegmentRefreshPeriod, [e] { e->LoadSegmentTables(); });
    return e;
  }();
  return *env;
}

// The reference stays valid until the process ends, since the Environment behind it is never
// destroyed.
const DeploymentValues& Values() { return Start().Values(); }
std::string HostIPV4() { return Start().HostIPV4(); }
std::string HostIPV6() { return Start().HostIPV6(); }
std::string HostIP() { return Start().HostIP(); }
bool HasIPV6() { return Start().HasIPV6(); }
bool IsPrivateIP(const IPBytes& ip) { return Start().IsPrivateIP(ip); }
std::string IDC() { return Start().IDC(); }
std::string GetIDCFromHost(std::string_view text) { return Start().GetIDCFromHost(text); }
std::string GetPodIP() { return Start().GetPodIP(); }
std::string GetHost() { return Start().GetHost(); }
std::string GetDC() { return Start().GetDC(); }
std::string HostIPToHost(std::string_view text) { return Start().HostIPToHost(text); }
MetricsTagValues MetricsTags() { return Start().MetricsTags(); }

}  // namespace qarn::env
