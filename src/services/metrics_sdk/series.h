// A series: one combination of tag values of a metric, with one aggregate
// per (suffix, kind) that its emissions created.
//
// Emission is on callers' hot paths and may run on any thread while the
// series is packed: aggregates are found by a lock-free walk of an
// append-only list; counters merge with atomic additions, stores with an
// atomic exchange, timers and histograms under a short lock of their own.
// Only the creation of a new aggregate takes a lock: one of a small striped
// set shared by all series, so a series carries no mutex of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "services/metrics_codec/wire.h"
#include "services/metrics_sdk/quantile.h"
#include "services/metrics_sdk/value.h"

namespace qarn::metrics_sdk {

// Tenant states of a client.
enum TenantStatus : int { kTenantPending = 0, kTenantInactive = 1, kTenantActive = 2 };

struct MetricCore;

// What a metric's series need from their client after creation. Each
// metric's gate word (MetricCore::gate) follows the client's state, so an
// emission reads one word to know that nothing needs checking.
class ClientState {
 public:
  std::string prefix;
  std::string tenant = "default";
  // Hears of every emission (full metric name, accepted or not); set through
  // Listen before the client's first metric and fixed afterwards. Null:
  // nobody listens.
  std::function<void(std::string_view metric_name, bool ok)> on_emit;

  int tenant_status() const { return tenant_status_.load(std::memory_order_acquire); }
  void SetTenantStatus(int status);
  // Set when the client closes: its values would never be sent.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void Close();
  void Listen(std::function<void(std::string_view metric_name, bool ok)> fn);
  // Makes `core`'s gate follow this client from now on.
  void Attach(const std::shared_ptr<MetricCore>& core);

 private:
  // Sets or clears the client's bit in every attached metric's gate; with
  // mu_ held, from the state as it is now, so concurrent changes end in
  // the gate their last one calls for.
  void UpdateGatesLocked();
  uint32_t ClientBitsLocked() const;

  std::atomic<int> tenant_status_{kTenantActive};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::weak_ptr<MetricCore>> cores_;  // guarded by mu_
  size_t prune_at_ = 16;                          // guarded by mu_
};

// Settings of a metric shared by its series; outlives the metric while an
// emitter still holds one of its series.
struct MetricCore {
  std::string name;
  std::vector<std::string> tag_names;
  bool report_initial_value = false;
  bool ignore_unchanged_counter = false;
  bool cache_tags = false;
  TimerOptions timer;
  bool has_histogram = false;
  std::vector<double> histogram_bounds;
  // Multi-field metrics: the defined fields, and the columns of their block
  // (a field's values occupy `columns` columns from `first_column`).
  struct FieldSpec {
    std::string name;
    Kind kind = Kind::kStore;
    std::vector<double> bounds;  // histograms, ascending
    uint32_t first_column = 0;
    uint32_t columns = 1;
  };
  std::vector<FieldSpec> fields;
  std::vector<metrics_codec::Field> columns;
  bool multi_field() const { return !fields.empty(); }
  // The field a value of this suffix and kind lands in; -1 when none.
  int FindField(std::string_view suffix, Kind kind) const;
  // "[{name kind} ...]", the way the fields read in notices.
  std::string FieldsText() const;
  std::shared_ptr<ClientState> client;
  std::atomic<bool> closed{false};
  // Zero while an emission needs no check: the metric and its client open,
  // the tenant active and nobody listening to emissions. Any bit set sends
  // emissions through the full checks. A metric not attached to its client
  // starts with the client's bit set.
  static constexpr uint32_t kGateClosed = 1;  // this metric closed
  static constexpr uint32_t kGateClient = 2;  // the client asks for checks
  std::atomic<uint32_t> gate{kGateClient};
  void Close() {
    closed.store(true, std::memory_order_release);
    gate.fetch_or(kGateClosed, std::memory_order_release);
  }

  // The client's global tags and the metric's tags merged by key: a slot
  // takes its value from the series (user_pos >= 0) or is fixed.
  struct TagSlot {
    std::string key;
    int user_pos = -1;
    std::string value;
  };
  std::vector<TagSlot> merged_tags;

  // Suffixes are kept once per metric so aggregates can point at them.
  const std::string* Intern(std::string_view suffix);
  // FNV-1a over each merged key then value, 0 without tags.
  uint32_t HashTags(std::span<const std::string_view> values) const;

 private:
  std::mutex intern_mu_;
  std::unordered_set<std::string> suffixes_;
};

struct Aggregate {
  Aggregate(const std::string* s, Kind k) : suffix(s), kind(k) {}
  // Whether values of this suffix and kind land here.
  bool Takes(std::string_view s, Kind k) const { return kind == k && *suffix == s; }
  Aggregate* next = nullptr;  // fixed before the aggregate is published
  const std::string* suffix;
  Kind kind;
  // Packing state (the packer alone touches these).
  bool reported_initial = false;
  // Multi-field metrics: the field this aggregate reports in (fixed before
  // it is published); -1 when it has none.
  int32_t field = -1;
};

// Rate counters, counters and delta counters.
struct SumAggregate : Aggregate {
  using Aggregate::Aggregate;
  void Add(const Value& v) {
    if (v.is_float) {
      f.fetch_add(v.f, std::memory_order_relaxed);
    } else {
      i.fetch_add(v.i, std::memory_order_relaxed);
    }
  }
  double Total() const { return double(i.load(std::memory_order_relaxed)) + f.load(std::memory_order_relaxed); }
  double Take() {
    return double(i.exchange(0, std::memory_order_relaxed)) + f.exchange(0, std::memory_order_relaxed);
  }
  void Land(const Value& v) { Add(v); }
  std::atomic<int64_t> i{0};
  std::atomic<double> f{0};
  double last_reported = 0;  // packer only
  bool has_reported = false;  // packer only
};

struct StoreAggregate : Aggregate {
  using Aggregate::Aggregate;
  void Land(const Value& v) {
    value.exchange(v.AsDouble(), std::memory_order_relaxed);
    fresh.store(true, std::memory_order_release);
  }
  std::atomic<double> value{0};
  std::atomic<bool> fresh{false};
};

// A meter feeds a rate counter and a counter of the same series. In a
// multi-field metric without a "<suffix>.rate" rate-counter field the rate
// part goes to `unreported`, which is never packed.
struct MeterAggregate : Aggregate {
  using Aggregate::Aggregate;
  void Land(const Value& v) {
    rate->Add(v);
    total->Add(v);
  }
  SumAggregate* rate = nullptr;
  SumAggregate* total = nullptr;
  std::unique_ptr<SumAggregate> unreported;
};

// The ten numbers a timer reports, in the order of metrics_codec::kTimerStats:
// min, max, avg, sum, count, pct50, pct90, pct95, pct99, pct999.
inline constexpr size_t kTimerStats = metrics_codec::kTimerStatCount;

struct TimerAggregate : Aggregate {
  TimerAggregate(const std::string* s, const TimerOptions& o);
  void Observe(double v);
  void Land(const Value& v) { Observe(v.AsDouble()); }
  // Fills the statistics of the interval and starts a new one; false when
  // there was no sample.
  bool Take(double (&out)[kTimerStats]);

  std::mutex mu;
  TimerOptions options;
  double min = 0, max = 0, sum = 0;
  uint64_t count = 0;
  std::vector<double> samples;
  std::unique_ptr<QuantileSummary> summary;
};

struct HistogramAggregate : Aggregate {
  HistogramAggregate(const std::string* s, const std::vector<double>* b)
      : Aggregate(s, Kind::kHistogram), bounds(b), counts(b->size(), 0) {}
  void Observe(double v);
  void Land(const Value& v) { Observe(v.AsDouble()); }
  // Bucket counts, sum and count; false when empty.
  bool Take(std::vector<double>& out);

  std::mutex mu;
  const std::vector<double>* bounds;
  std::vector<uint64_t> counts;
  double sum = 0;
  uint64_t count = 0;
};

// The one map from a kind to the aggregate that keeps its values: calls `f`
// with the std::type_identity of that type, or of void for a kind without
// an aggregate of its own (multi-field, or a number that is no kind).
template <typename F>
decltype(auto) WithAggregateType(Kind kind, F&& f) {
  switch (kind) {
    case Kind::kStore: return f(std::type_identity<StoreAggregate>{});
    case Kind::kRateCounter:
    case Kind::kCounter:
    case Kind::kDeltaCounter: return f(std::type_identity<SumAggregate>{});
    case Kind::kMeter: return f(std::type_identity<MeterAggregate>{});
    case Kind::kTimer: return f(std::type_identity<TimerAggregate>{});
    case Kind::kHistogram: return f(std::type_identity<HistogramAggregate>{});
    default: return f(std::type_identity<void>{});
  }
}

// The kinds WithAggregateType maps to SumAggregate.
inline bool IsSumKind(Kind kind) {
  return kind == Kind::kCounter || kind == Kind::kRateCounter || kind == Kind::kDeltaCounter;
}

// Calls `f` with the aggregate as the type its kind maps to. Aggregates are
// made only for kinds that have one.
template <typename F>
void VisitAggregate(Aggregate& a, F&& f) {
  WithAggregateType(a.kind, [&](auto type) {
    using A = typename decltype(type)::type;
    if constexpr (std::is_void_v<A>) {
      std::abort();
    } else {
      f(static_cast<A&>(a));
    }
  });
}

class Series {
 public:
  Series(std::shared_ptr<MetricCore> core, std::span<const std::string_view> values, uint32_t tag_hash);
  ~Series();
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  size_t tag_count() const { return tag_count_; }
  std::string_view value(size_t i) const {
    const uint32_t* ends = reinterpret_cast<const uint32_t*>(blob_.get());
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return {blob_.get() + sizeof(uint32_t) * tag_count_ + begin, size_t(ends[i] - begin)};
  }
  uint32_t tag_hash() const { return tag_hash_; }
  MetricCore& core() const { return *core_; }

  // Merges a value into its aggregate, making the aggregate on first use.
  Status Merge(const Value& v);
  // The hot half of Merge: lands the value when its aggregate exists
  // already; false (nothing done) when it does not.
  bool MergeExisting(const Value& v) {
    Aggregate* a = Find(v.suffix, v.kind);
    if (a == nullptr) return false;
    Land(a, v);
    return true;
  }
  // The aggregate of this suffix and kind; null when it does not exist yet.
  // An aggregate lives as long as its series.
  Aggregate* Find(std::string_view suffix, Kind kind) const {
    for (Aggregate* a = head_.load(std::memory_order_acquire); a; a = a->next) {
      if (a->Takes(suffix, kind)) return a;
    }
    return nullptr;
  }
  // Adds the value to `a`, the aggregate of its suffix and kind.
  void Land(Aggregate* a, const Value& v) {
    if (IsSumKind(a->kind)) {
      static_cast<SumAggregate*>(a)->Add(v);  // the common kinds, without the dispatch call
    } else {
      VisitAggregate(*a, [&v](auto& agg) { agg.Land(v); });
    }
    // Marked live once the value has landed (every merge above is a locked
    // read-modify-write or under a lock, so the value is visible before the
    // mark): cleanup drops a series only after two rounds without this
    // mark, with a pack between them, so that pack has the value. Marked
    // before the value instead, an emitter delayed between the two could
    // land its value after the pack that cleanup counted on.
    Touch();
  }
  // Newest first; the list only grows while the series lives.
  Aggregate* aggregates() const { return head_.load(std::memory_order_acquire); }

  // Cleanup: rounds since the last emission.
  // Written only when it changes, so emitting threads do not write the
  // series' line on every emission.
  void Touch() {
    if (idle_.load(std::memory_order_relaxed) != 0) idle_.store(0, std::memory_order_release);
  }
  uint32_t AddIdleRound() { return idle_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  uint32_t idle_rounds() const { return idle_.load(std::memory_order_relaxed); }

  // Encoded tags kept by the packer when the client caches them (made on
  // first use: most clients do not cache).
  Bytes& cached_tags() {
    if (!cached_tags_) cached_tags_ = std::make_unique<Bytes>();
    return *cached_tags_;
  }
  // Approximate heap bytes of the series (self-monitoring's estimate).
  size_t MemoryEstimate() const;

 private:
  Result<Aggregate*> FindOrAdd(std::string_view suffix, Kind kind);
  // With the insertion lock held.
  Result<Aggregate*> AddLocked(std::string_view suffix, Kind kind);
  Result<Aggregate*> AddFieldLocked(std::string_view suffix, Kind kind);
  void Publish(Aggregate* a);

  std::shared_ptr<MetricCore> core_;
  std::unique_ptr<char[]> blob_;  // tag_count u32 end offsets, then the values
  uint32_t tag_count_;
  uint32_t tag_hash_;
  std::atomic<uint32_t> idle_{0};
  std::atomic<Aggregate*> head_{nullptr};
  std::unique_ptr<Bytes> cached_tags_;
};

}  // namespace qarn::metrics_sdk
