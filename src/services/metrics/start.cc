/*
 * Brings the metrics client up and builds the deployment's global tags. Both forms of Start lead
 * to one guarded static, so the first caller's tags win and concurrent callers wait until its
 * set-up is done. The tag function is not called here but handed to Defer.
 */
#include "services/metrics/start.h"

#include <string_view>

#include "services/metrics/batch_pool.h"
#include "services/metrics/client.h"
#include "services/metrics/registry.h"
#include "services/metrics/settings.h"
#include "services/metrics/tags.h"
#include "platform/environment.h"

namespace qarn::metrics {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Blank input gives an empty view, so a KPX_HOST_IP of spaces leaves the default address alone.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<T> DeploymentGlobalTags(const DeploymentTags& t) {
  std::vector<T> out;
  if (t.in_container_platform) out.push_back({"env_type", "kpx"});
  // An empty pod name becomes "-", whereas the tags from _psm to host are added even when their
  // value is empty.
  out.push_back({"pod_name", t.pod_name.empty() ? "-" : t.pod_name});
  out.push_back({"_psm", t.psm});
  out.push_back({"deploy_stage", t.stage});
  out.push_back({"_pod_ip", t.pod_ip});
  out.push_back({"dc", t.dc});
  out.push_back({"host", t.host});
  if (!t.cluster.empty()) out.push_back({"cluster", t.cluster});
  if (!t.host_ipv6.empty()) out.push_back({"host_v6", t.host_ipv6});
  return out;
}

void AddDeploymentGlobalTags(const DeploymentTags& t) {
  for (T& tag : DeploymentGlobalTags(t)) AddGlobalTag(std::move(tag.Name), std::move(tag.Value));
}

void Start(const DeploymentTags& tags) {
  // The lambda holds its own copy because it may run after the caller's object is gone.
  Start([tags] { return tags; });
}

void Start(std::function<DeploymentTags()> tags) {
  // Once per process (a guarded static; see StartPeriodicFlush).
  [[maybe_unused]] static const bool started = [&] {
    SetDebug(platform::GetNonEmptyEnv("DEBUG_BASEKIT_METRICS").has_value());
    DefaultMetricsClient();  // on the fixed address, before the override below
    std::string host_ip(Trim(platform::GetEnv("KPX_HOST_IP").value_or("")));
    if (!host_ip.empty()) SetDefaultMetricsAddress(host_ip + ":9123");
    // Moving from the parameter is fine because this body runs for one call only.
    ProcessGlobalTags().Defer([tags = std::move(tags)] { return DeploymentGlobalTags(tags()); });
    StartPeriodicFlush();
    return true;
  }();
}

}  // namespace qarn::metrics
