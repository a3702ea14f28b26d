// Tenant configuration: providers answer for a tenant, the manager merges
// their answers, caches them and hands changes to listeners.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qarn::metrics_sdk {

// What a provider says about a tenant; a missing member says nothing.
// Extras hold their values as text.
struct MetricsConfig {
  std::optional<std::string> Tenant;
  std::optional<bool> IsTenantActive;
  std::optional<int> MinIntervalInSecond;
  std::map<std::string, std::string> Extras;
  bool operator==(const MetricsConfig&) const = default;
};

class MetricsConfigProvider {
 public:
  virtual ~MetricsConfigProvider() = default;
  virtual Result<MetricsConfig> GetConfig(std::string_view tenant) = 0;
};

// Every tenant is active with a minimal interval of 1 second.
class AcceptAllConfigProvider : public MetricsConfigProvider {
 public:
  Result<MetricsConfig> GetConfig(std::string_view tenant) override;
};

class ConfigProviderManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Listener = std::function<void(const MetricsConfig&)>;
  static constexpr std::chrono::minutes kCacheLifetime{30};
  static constexpr std::chrono::minutes kRefreshPeriod{30};

  explicit ConfigProviderManager(Clock now = [] { return std::chrono::steady_clock::now(); },
                                 std::chrono::nanoseconds cache_lifetime = kCacheLifetime);

  void AddProviders(std::vector<std::shared_ptr<MetricsConfigProvider>> providers);
  // The cached configuration while younger than the cache lifetime, else the
  // providers' merged answers (later providers override; Extras merge).
  Result<MetricsConfig> GetConfig(std::string_view tenant);
  void AddListener(std::string_view tenant, Listener listener);

  // One refresher pass: for every tenant with listeners, ask the providers
  // again and hand a changed configuration to each listener.
  void Refresh();
  // Runs Refresh every `period` on a detached background task until `stop`;
  // the manager must outlive the task (the SDK keeps it for the process).
  void StartRefresher(std::stop_source stop = std::stop_source(), std::chrono::nanoseconds period = kRefreshPeriod);

 private:
  Result<MetricsConfig> Fetch(std::string_view tenant);

  struct Cached {
    MetricsConfig config;
    std::chrono::steady_clock::time_point at;
  };
  Clock now_;
  std::chrono::nanoseconds lifetime_;
  std::mutex mu_;
  std::vector<std::shared_ptr<MetricsConfigProvider>> providers_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

}  // namespace qarn::metrics_sdk
