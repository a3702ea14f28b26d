// The metrics SDK: its configuration from the environment, its logger, the
// tenant configuration service with its refresher, the clients made through
// it, one connection-pool manager per tenant, and optional self-monitoring.
//
// The process keeps one SDK for its whole life (StartProcessSDK). Creating
// it is cheap: with the default environment it reads the environment,
// sets up its logger and schedules the refresher on the shared periodic
// scheduler; it opens no connection and starts no thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk/client.h"
#include "services/metrics_sdk/config.h"
#include "services/metrics_sdk/config_provider.h"
#include "services/metrics_sdk/conn_pool_manager.h"

namespace qarn::metrics_sdk {

// Tags the hosting platform attaches to an SDK's reports.
class VendorTagsProvider {
 public:
  virtual ~VendorTagsProvider() = default;
  virtual std::map<std::string, std::string> VendorTags() const = 0;
};

// The provider of this process: no tags.
class NoVendorTags : public VendorTagsProvider {
 public:
  std::map<std::string, std::string> VendorTags() const override { return {}; }
};

struct SDKOptions {
  std::vector<std::shared_ptr<MetricsConfigProvider>> providers;
  std::shared_ptr<VendorTagsProvider> vendor_tags;  // null: NoVendorTags
};
using SDKOption = std::function<void(SDKOptions&)>;
SDKOption SetMetricsConfigProvider(std::vector<std::shared_ptr<MetricsConfigProvider>> providers);
SDKOption SetVendorTagsProvider(std::shared_ptr<VendorTagsProvider> provider);

// A string map the way Go's %#v shows one: map[string]string{"k":"v", ...},
// keys in order, strings quoted with Go's escapes.
std::string GoSyntaxStringMap(const std::map<std::string, std::string>& m);

inline constexpr auto kStatusPeriod = std::chrono::seconds(15);

class SDK : public std::enable_shared_from_this<SDK> {
 public:
  // `config` as LoadGlobalConfig gives it (with its fallbacks applied).
  static std::shared_ptr<SDK> New(GlobalConfig config, const std::vector<SDKOption>& options = {});
  // Stops the SDK's tasks and closes the monitoring client.
  ~SDK();
  SDK(const SDK&) = delete;
  SDK& operator=(const SDK&) = delete;

  Result<std::shared_ptr<Client>> NewClient(std::string_view prefix, const std::vector<ClientOption>& options = {});
  ConfigProviderManager& GetConfigService() { return *config_service_; }
  // "sdk has %d clients. vendor tags: %#v" at info level.
  void PrintStatus();
  // One pass of the self-monitoring status task.
  void ReportStatus();

  int64_t id() const { return id_; }
  const GlobalConfig& config() const { return config_; }
  size_t ClientCount() const;
  // The self-monitoring record; null unless monitoring is on and its
  // client could be made.
  std::shared_ptr<SdkMonitor> monitor() const { return monitor_; }

 private:
  explicit SDK(GlobalConfig config);
  ClientContext Context(bool for_monitor);
  std::shared_ptr<ConnPoolManagerInterface> PoolManager(const std::string& tenant, int interval_s);
  void StartMonitor();

  const int64_t id_;
  const std::string version_ = "unknown";
  GlobalConfig config_;
  std::shared_ptr<ConfigProviderManager> config_service_;
  std::shared_ptr<VendorTagsProvider> vendor_tags_;  // fixed after creation
  std::stop_source stop_;  // the refresher and the status task

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<ConnPoolManager>> pools_;  // guarded by mu_
  std::shared_ptr<SdkMonitor> monitor_;  // fixed after creation
};

// The process's SDK: created on the first call from the process environment
// with the accept-all configuration provider and kept until the process ends.
SDK& StartProcessSDK();
// Replaces the agent socket addresses (comma-separated) that the process's
// SDK would read from the environment; for tests, before StartProcessSDK.
void SetProcessAgentAddrs(std::string addrs);

}  // namespace qarn::metrics_sdk
