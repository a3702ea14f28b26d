/*
 * Merges what several providers say about a tenant into one configuration, keeps the result per
 * tenant with a timestamp and passes changes to listeners. GetConfig answers from the cache or
 * goes through Fetch; Refresh goes through Fetch every time and compares the result with the
 * cached one. One mutex guards the provider list, the cache and the listeners, and it is released
 * before providers or listeners are called.
 */
#include "services/metrics_sdk/config_provider.h"

#include "services/metrics_sdk_log/logger.h"
#include "platform/background.h"

namespace qarn::metrics_sdk {

Result<MetricsConfig> AcceptAllConfigProvider::GetConfig(std::string_view tenant) {
  MetricsConfig c;
  c.Tenant = std::string(tenant);
  c.IsTenantActive = true;
  c.MinIntervalInSecond = 1;
  return c;
}

ConfigProviderManager::ConfigProviderManager(Clock now, std::chrono::nanoseconds cache_lifetime)
    : now_(std::move(now)), lifetime_(cache_lifetime) {}

void ConfigProviderManager::AddProviders(std::vector<std::shared_ptr<MetricsConfigProvider>> providers) {
  std::lock_guard lock(mu_);
  for (auto& p : providers) {
    if (p) providers_.push_back(std::move(p));
  }
}

Result<MetricsConfig> ConfigProviderManager::Fetch(std::string_view tenant) {
  std::vector<std::shared_ptr<MetricsConfigProvider>> providers;
  {
    std::lock_guard lock(mu_);
    // Works on a copy so that a slow provider does not hold the lock; a provider added meanwhile
    // counts from the next fetch on.
    providers = providers_;
  }
  if (providers.empty()) return Fail("metrics config provider manager has no available config providers");
  MetricsConfig merged;
  merged.Tenant = std::string(tenant);
  bool answered = false;
  for (size_t i = 0; i < providers.size(); ++i) {
    auto r = providers[i]->GetConfig(tenant);
    if (!r) {
      metrics_sdk_log::Warn("failed to get the config from provider %zu: %s", i, r.error().what().c_str());
      continue;
    }
    answered = true;
    // This tests whether the member is present, not its value: true from the first provider and
    // false from the second gives false, and a silent third leaves it so.
    if (r->IsTenantActive) merged.IsTenantActive = r->IsTenantActive;
    if (r->MinIntervalInSecond) merged.MinIntervalInSecond = r->MinIntervalInSecond;
    for (auto& [k, v] : r->Extras) merged.Extras[k] = v;
  }
  if (!answered) return Fail("all config provider doesn't work");
  return merged;
}

Result<MetricsConfig> ConfigProviderManager::GetConfig(std::string_view tenant) {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(tenant);
    // The age must be strictly below the lifetime: at 30 minutes, an entry exactly 30 minutes old
    // is fetched again.
    if (it != cache_.end() && now_() - it->second.at < lifetime_) return it->second.config;
  }
  auto fetched = Fetch(tenant);
  // A failure is not cached, so the next call asks the providers again.
  if (!fetched) return fetched;
  std::lock_guard lock(mu_);
  cache_[std::string(tenant)] = Cached{*fetched, now_()};
  return fetched;
}

void ConfigProviderManager::AddListener(std::string_view tenant, Listener listener) {
  std::lock_guard lock(mu_);
  listeners_[std::string(tenant)].push_back(std::move(listener));
}

void ConfigProviderManager::Refresh() {
  std::vector<std::string> tenants;
  {
    std::lock_guard lock(mu_);
    for (const auto& [tenant, list] : listeners_) {
      if (!list.empty()) tenants.push_back(tenant);
    }
  }
  for (const auto& tenant : tenants) {
    auto fetched = Fetch(tenant);
    if (!fetched) {
      metrics_sdk_log::Warn("failed to get configuration for tenant: %s due to %s", tenant.c_str(),
                            fetched.error().what().c_str());
      continue;
    }
    std::vector<Listener> notify;
    {
      std::lock_guard lock(mu_);
      auto it = cache_.find(tenant);
      // A tenant without a cache entry counts as changed.
      const bool changed = it == cache_.end() || !(it->second.config == *fetched);
      // Stored even when equal, which renews the timestamp.
      cache_[tenant] = Cached{*fetched, now_()};
      if (changed) notify = listeners_[tenant];
    }
    // Outside the lock: a listener may ask the manager again.
    for (const auto& l : notify) l(*fetched);
  }
}

void ConfigProviderManager::StartRefresher(std::stop_source stop, std::chrono::nanoseconds period) {
  platform::StartPeriodicTask("metrics config refresher", period, [this] { Refresh(); }, std::move(stop));
}

}  // namespace qarn::metrics_sdk
