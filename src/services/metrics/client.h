// MetricsClient: the older client, which declares names per namespace
// prefix and takes tags as a map. Shared per (address, prefix, flag).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "services/metrics/metric_cache.h"
#include "services/metrics/name_types.h"
#include "services/metrics/sender.h"
#include "services/metrics/tags.h"
#include "services/metrics/value.h"

namespace qarn::metrics {

using TagMap = std::map<std::string, std::string>;

// Map2Tags lists the map's tags sorted by name, then value.
std::vector<T> Map2Tags(const TagMap& tags);

class MetricsClient {
 public:
  static MetricsClient& New(const std::string& server, const std::string& namespace_prefix, bool ignore_check);
  static MetricsClient& NewDefault(const std::string& namespace_prefix, bool ignore_check);

  // An empty `prefix` means the client's namespace prefix.
  Status DefineCounter(std::string_view name, std::string_view prefix = {}) { return Define(name, prefix, kCounter); }
  Status DefineTimer(std::string_view name, std::string_view prefix = {}) { return Define(name, prefix, kTimer); }
  Status DefineStore(std::string_view name, std::string_view prefix = {}) { return Define(name, prefix, kStore); }

  template <MetricValue V>
  Status EmitCounter(std::string_view name, V v, std::string_view prefix = {}, const TagMap& tags = {}) {
    return Emit(kCounter, name, ToFloat64(v), prefix, tags);
  }
  template <MetricValue V>
  Status EmitTimer(std::string_view name, V v, std::string_view prefix = {}, const TagMap& tags = {}) {
    return Emit(kTimer, name, ToFloat64(v), prefix, tags);
  }
  template <MetricValue V>
  Status EmitStore(std::string_view name, V v, std::string_view prefix = {}, const TagMap& tags = {}) {
    return Emit(kStore, name, ToFloat64(v), prefix, tags);
  }

  void Flush() { c_.Flush(); }
  // PeriodicFlush hands the batches to the client's own sender and returns.
  void PeriodicFlush() { c_.FlushToSender(); }
  uint64_t DroppedSamples() const { return c_.dropped(); }
  uint64_t UnsentRecords() const { return sender_->UnsentRecords(); }
  // The samples those records carried; with DroppedSamples, every sample
  // emitted and not delivered.
  uint64_t UnsentSamples() const { return sender_->UnsentSamples(); }
  const SenderConf& conf() const { return conf_; }
  SenderInterface* sender() const { return sender_.get(); }

  Status Emit(int32_t mt, std::string_view name, Result<double> v, std::string_view prefix, const TagMap& tags);

  MetricsClient(std::string server, std::string namespace_prefix, bool ignore_check);

 private:
  Status Define(std::string_view name, std::string_view prefix, int32_t mt);

  mutable std::shared_mutex mu_;
  const std::string namespace_prefix_;
  NameTypes all_metrics_;  // scoped by prefix
  const std::string server_;
  const bool ignore_check_;
  SenderConf conf_;
  TagCache t_;
  std::unique_ptr<SenderInterface> sender_;
  MetricCache c_;
};

// DefaultMetricsClient is the process's client on "127.0.0.1:9123" with an
// empty prefix and checking on.
MetricsClient& DefaultMetricsClient();

}  // namespace qarn::metrics
