// Metrics of a client: a name, a fixed list of tag names and the series
// their emissions create. Callers pick a series by its tag values and emit
// typed values into it:
//
//   auto [m, err] = registry.NewMetric("rpc.calls", {"method", "code", "dc"});
//   m.WithTagValues({"get", "200", "lf"}).Emit({IncrCounter(1), Observe(12, "latency")});
//
// A metric whose creation failed, and its emitters, accept and drop
// everything. An emitter keeps its series alive; a series is dropped by
// cleanup only once no emitter holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "services/metrics_codec/wire.h"
#include "services/metrics_sdk/collector.h"
#include "services/metrics_sdk/series.h"
#include "services/metrics_sdk/value.h"

namespace qarn::metrics_sdk {

// A tag given by name.
struct T {
  std::string_view Name;
  std::string_view Value;
};

// Tag values built one by one in tag-name order (AppendTag).
class TagIndex {
 public:
  const std::vector<std::string>& values() const { return values_; }

 private:
  friend class Metric;
  std::vector<std::string> values_;
  std::optional<Error> error_;
};

class Emitter {
 public:
  Emitter() = default;  // accepts and drops values

  Status Emit(std::initializer_list<Value> values) { return Emit(std::span<const Value>(values.begin(), values.size())); }
  Status Emit(std::span<const Value> values);
  // One value. A counter value for the aggregate the emitter keeps, with
  // nothing to check, lands here without a call; everything else goes
  // through Emit.
  [[gnu::always_inline]] Status Emit1(const Value& v) {
    // Read before the gate's acquire load, so that a value known where it
    // is built stays known and is not read back from memory.
    const Value value = v;
    if (SumAggregate* a = Ready(value)) {
      a->Add(value);
      series_->Touch();  // after the value, as Series::Land does
      Status ok;         // default-initialised: `Status{}` would zero the whole error record
      return ok;
    }
    return Emit(std::span<const Value>(&v, 1));
  }
  template <typename... More>
  Status Emit1(const Value& v, const More&... more) { return Emit({v, more...}); }
  template <typename... More>
  Status Emit2(const Value& a, const Value& b, const More&... more) { return Emit({a, b, more...}); }

  // The error every Emit returns, if any (null when none).
  const Error* error() const { return failure_ ? &failure_->error : nullptr; }
  const std::shared_ptr<Series>& series() const { return series_; }

 private:
  friend class EmitterFactory;
  // Why an emitter refuses everything, and the metric it belongs to (none
  // for a nil metric), whose failures are counted too. Kept apart so that
  // the common emitter carries one pointer for it.
  struct Failure {
    Error error;
    std::shared_ptr<MetricCore> core;
  };
  // The aggregate the first value of the last emission landed in, tried
  // first by the next one. It belongs to the emitter's series, which the
  // emitter holds, so it lives as long as the emitter uses it. Written only
  // when it changes: threads sharing an emitter mostly only read it.
  class Hint {
   public:
    Hint() = default;
    explicit Hint(Aggregate* a) : a_(a) {}
    Hint(const Hint& o) : a_(o.get()) {}
    Hint& operator=(const Hint& o) {
      set(o.get());
      return *this;
    }
    // Acquire and release: a thread that takes the aggregate from here sees
    // it as complete as the thread that put it here did (plain moves on x86).
    Aggregate* get() const { return a_.load(std::memory_order_acquire); }
    void set(Aggregate* a) {
      if (a_.load(std::memory_order_relaxed) != a) a_.store(a, std::memory_order_release);
    }

   private:
    std::atomic<Aggregate*> a_{nullptr};
  };

  // The aggregate a counter value lands in when nothing needs checking and
  // the kept aggregate takes it; null otherwise.
  SumAggregate* Ready(const Value& v) const {
    if (series_ == nullptr || !IsSumKind(v.kind) || core_->gate.load(std::memory_order_acquire) != 0) return nullptr;
    Aggregate* a = hint_.get();
    return a != nullptr && a->Takes(v.suffix, v.kind) ? static_cast<SumAggregate*>(a) : nullptr;
  }
  Emitter(Error e, std::shared_ptr<MetricCore> core)
      : failure_(std::make_shared<const Failure>(Failure{std::move(e), std::move(core)})) {}
  explicit Emitter(std::shared_ptr<Series> s)
      : series_(std::move(s)), core_(&series_->core()), hint_(series_->aggregates()) {}
  Status Unbound() const;
  Status EmitChecked(std::span<const Value> values);
  Status Merge(std::span<const Value> values);
  static Status Refusal(const MetricCore& core, int status);
  static Status MergeNew(Series& series, std::span<const Value> values);

  std::shared_ptr<Series> series_;
  std::shared_ptr<const Failure> failure_;
  // The series' settings, kept beside it so that an emission reads the gate
  // in one step; used only while series_ is set.
  MetricCore* core_ = nullptr;
  Hint hint_;
};

// One named field of a multi-field metric: values whose suffix is the name
// and whose kind is the field's (a meter's counter part for a counter field)
// land in it.
struct FieldDef {
  std::string name;
  Kind kind = Kind::kStore;
  // Histogram fields: lower bounds of the buckets.
  std::vector<double> buckets;
};

// Options of one metric.
struct MetricOptions {
  // Timers report one value of ten numbers instead of ten values.
  bool compact_timer = false;
  bool timer_streaming_summary = false;
  // Lower bounds of histogram buckets (ascending; the last is open upward).
  std::optional<std::vector<double>> histogram_buckets;
  // Non-empty: a multi-field metric, whose series pack into one block.
  std::vector<FieldDef> fields;
};
using MetricOption = std::function<void(MetricOptions&)>;
MetricOption SetCompactTimer();
MetricOption SetTimerStreamingSummary();
MetricOption SetHistogramBuckets(std::vector<double> lower_bounds);
// Adds a field (in the order given) and makes the metric a multi-field one.
MetricOption DefineField(std::string name, Kind kind, std::vector<double> buckets = {});

class MetricImpl;

class Metric {
 public:
  Metric() = default;  // "nil metric"

  Emitter WithTagValues(std::span<const std::string_view> values) const;
  Emitter WithTagValues(std::initializer_list<std::string_view> values) const {
    return WithTagValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Emitter WithTags(std::span<const T> tags) const;
  Emitter WithTags(std::initializer_list<T> tags) const {
    return WithTags(std::span<const T>(tags.begin(), tags.size()));
  }
  TagIndex NewTagIndex() const { return {}; }
  void AppendTag(TagIndex& index, std::string_view name, std::string_view value) const;
  Emitter WithTagIndex(const TagIndex& index) const;

  void Close() const;
  void Flush() const {}

  bool valid() const { return impl_ != nullptr; }
  const std::string& name() const;
  MetricImpl* impl() const { return impl_.get(); }

 private:
  friend class MetricRegistry;
  explicit Metric(std::shared_ptr<MetricImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<MetricImpl> impl_;
};

// The client settings that metrics and packing use (the SDK client fills
// them from its configuration).
struct ClientSettings {
  std::string prefix;
  std::string tenant = "default";
  int interval_s = 30;
  size_t shard_count = 1;
  size_t force_drop = kMaxSeriesPerMetric + 1;
  size_t message_size_limit = 131072;
  bool codec_v4 = true;
  metrics_codec::Tags global_tags;  // sorted by key, no duplicates
  std::vector<std::string> message_properties;  // name, value, ...
  size_t max_metrics_per_client = 1024;
  size_t max_fields_per_metric = 1024;
  bool allow_duplicate_metrics = false;
  bool allow_empty_metric_name = false;
  bool discard_invalid_tag = false;
  bool cache_tags = false;
  bool report_initial_value = false;
  bool ignore_unchanged_counter = false;
};

// Metric flags written into every message that carries the metric.
inline constexpr int32_t kMetricFlags = 11;

class MetricImpl {
 public:
  MetricImpl(std::shared_ptr<MetricCore> core, const ClientSettings& settings, bool noop);

  MetricCore& core() { return *core_; }
  const std::shared_ptr<MetricCore>& core_ptr() const { return core_; }
  ShardingCollector* collector() { return collector_.get(); }
  bool noop() const { return noop_; }
  bool discard_invalid_tag() const { return discard_invalid_tag_; }
  // Estimated bytes and count of the series created so far.
  std::atomic<uint64_t> cache_series{0};
  std::atomic<uint64_t> cache_mem{0};

 private:
  std::shared_ptr<MetricCore> core_;
  std::unique_ptr<ShardingCollector> collector_;
  bool noop_;
  bool discard_invalid_tag_;
};

class Packer;

// A client's metrics by full name, their creation rules and limits, and the
// cleanup of their series.
class MetricRegistry {
 public:
  explicit MetricRegistry(ClientSettings settings);

  const ClientSettings& settings() const { return settings_; }
  // Changes the reporting interval. Only before the client starts sending,
  // on the task that then starts it: nothing else reads the interval yet.
  void SetInterval(int seconds) { settings_.interval_s = seconds; }
  std::shared_ptr<ClientState> client_state() const { return state_; }

  // The metric and the error of its creation; after an error the metric
  // accepts and drops everything.
  std::pair<Metric, Status> NewMetric(std::string_view name, std::vector<std::string> tag_names) {
    return NewMetricWithOps(name, std::move(tag_names), {});
  }
  std::pair<Metric, Status> NewMetricWithOps(std::string_view name, std::vector<std::string> tag_names,
                                             const std::vector<MetricOption>& options);

  // The open metrics at this moment (creation order).
  std::vector<std::shared_ptr<MetricImpl>> Metrics() const;
  // The metrics a sending pass packs: the open ones and those closed since
  // the last pass, which are packed this last time and then forgotten (so
  // their last values are not lost).
  std::vector<std::shared_ptr<MetricImpl>> MetricsForPacking();
  // Cleanup of every metric: series idle for `expire_rounds` cleanup rounds
  // are dropped from shards where they are at least 30% of the series.
  GcResult GC(uint32_t expire_rounds);

 private:
  ClientSettings settings_;
  std::shared_ptr<ClientState> state_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<MetricImpl>> order_;
  std::map<std::string, std::vector<std::shared_ptr<MetricImpl>>, std::less<>> by_name_;
};

inline constexpr double kMetricGcThreshold = 0.3;

}  // namespace qarn::metrics_sdk
