// MetricsClientV2: a metrics client that declares its metric names itself,
// takes tags as a list and offers registered counters and timers. Clients
// are shared per (address, prefix, nocheck) and live as long as the process.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics/metric_cache.h"
#include "services/metrics/name_types.h"
#include "services/metrics/registered.h"
#include "services/metrics/sender.h"
#include "services/metrics/tags.h"
#include "services/metrics/value.h"

namespace qarn::metrics {

class MetricsClientV2 {
 public:
  using Tags = std::span<const T>;
  using SysTime = std::chrono::system_clock::time_point;

  // NewMetricsClientV2 returns the process's client for this address, prefix
  // and flag, creating it on first use. With `nocheck` names need no
  // declaration.
  static MetricsClientV2& New(const std::string& server, const std::string& prefix, bool nocheck);
  static MetricsClientV2& NewDefault(const std::string& prefix, bool nocheck);

  Status DefineCounter(std::string_view name) { return Define(name, kCounter); }
  Status DefineRateCounter(std::string_view name) { return Define(name, kRateCounter); }
  Status DefineMeter(std::string_view name) { return Define(name, kMeter); }
  Status DefineTimer(std::string_view name) { return Define(name, kTimer); }
  Status DefineStore(std::string_view name) { return Define(name, kStore); }

  template <MetricValue V>
  Status EmitCounter(std::string_view name, V v, Tags tags = {}) { return Emit(kCounter, name, ToFloat64(v), 0, tags); }
  template <MetricValue V>
  Status EmitRateCounter(std::string_view name, V v, Tags tags = {}) { return Emit(kRateCounter, name, ToFloat64(v), 0, tags); }
  template <MetricValue V>
  Status EmitMeter(std::string_view name, V v, Tags tags = {}) { return Emit(kMeter, name, ToFloat64(v), 0, tags); }
  template <MetricValue V>
  Status EmitTimer(std::string_view name, V v, Tags tags = {}) { return Emit(kTimer, name, ToFloat64(v), 0, tags); }
  template <MetricValue V>
  Status EmitStore(std::string_view name, V v, Tags tags = {}) { return Emit(kStore, name, ToFloat64(v), 0, tags); }
  // EmitStoreWithTime stamps the sample with `at` in Unix seconds (times at
  // or before 1970 carry no stamp).
  template <MetricValue V>
  Status EmitStoreWithTime(std::string_view name, V v, SysTime at, Tags tags = {}) {
    return Emit(kTsStore, name, ToFloat64(v), UnixSeconds(at), tags);
  }

  // Registered metrics live as long as the client; a second registration
  // with the same name and tag set fails with "duplicated metrics name".
  Result<Counter*> RegisterCounter(std::string_view name, Tags tags = {}) { return RegisterCounterOf(kCounter, name, tags); }
  Result<Counter*> RegisterRateCounter(std::string_view name, Tags tags = {}) {
    return RegisterCounterOf(kRateCounter, name, tags);
  }
  Result<Timer*> RegisterTimer(std::string_view name, Tags tags = {});

  // SetBlock(true) sends full batches in the emitting thread instead of
  // queueing them.
  void SetBlock(bool b) { c_.SetBlock(b); }
  // SetFlushInterval gives the client a flush loop of its own (once; below
  // 1 ms is ignored); the process-wide 200 ms flush then skips it.
  void SetFlushInterval(std::chrono::nanoseconds d);
  // Flush sends the registered counters and timers, then the partial batches.
  void Flush();
  // PeriodicFlush is Flush for the periodic tasks: it only hands the batches
  // to the client's own sender and never waits for a socket.
  void PeriodicFlush();
  // Samples dropped before sending (a full queue), and records whose
  // datagram the agent did not take.
  uint64_t DroppedSamples() const { return c_.dropped(); }
  uint64_t UnsentRecords() const { return sender_->UnsentRecords(); }
  // The samples those records carried; with DroppedSamples, every sample
  // emitted and not delivered.
  uint64_t UnsentSamples() const { return sender_->UnsentSamples(); }

  bool flush_loop_running() const;
  const std::string& prefix() const { return prefix_; }
  const SenderConf& conf() const { return conf_; }
  SenderInterface* sender() const { return sender_.get(); }

  // Building blocks, public for the older client and tests.
  Status Emit(int32_t mt, std::string_view name, Result<double> v, int64_t ts, Tags tags);
  MetricEntity MakeMetricEntity(int32_t mt, std::string_view name, int64_t ts, double v, Tags tags);

  MetricsClientV2(std::string server, std::string prefix, bool nocheck);

 private:
  static int64_t UnixSeconds(SysTime at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  }
  Status Define(std::string_view name, int32_t mt);
  Result<Counter*> RegisterCounterOf(int32_t mt, std::string_view name, Tags tags);
  void FlushCountersAndTimers();

  mutable std::shared_mutex mu_;
  const std::string server_;
  const std::string prefix_;
  const bool nocheck_;
  TagCache t_;
  SenderConf conf_;
  std::unique_ptr<SenderInterface> sender_;
  MetricCache c_;
  std::vector<CounterImpl*> counters_;
  std::vector<TimerImpl*> timers_;
  bool flush_loop_running_ = false;
  NameTypes metrictypes_;
};

// VerifyNameAndTags checks a registration: "metrics name err",
// "metrics tag name err", "metrics tag value err", "duplicated metrics tag".
Status VerifyNameAndTags(std::string_view name, std::span<const T> tags);

}  // namespace qarn::metrics
