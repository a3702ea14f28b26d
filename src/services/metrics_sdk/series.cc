/*
 * Keeps the values emitted for one set of tag values until they are collected. A Series holds a
 * linked list of aggregates, one per suffix and kind. Merge finds or creates the right one and
 * lands the value there; Take on timers and histograms hands out the interval's figures and resets
 * them. Lookups walk the list without a lock, while additions hold a lock striped by series
 * address and publish only finished aggregates. ClientState maintains a gate bit on each attached
 * metric from tenant status, closing and the listener.
 */
#include "services/metrics_sdk/series.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "services/metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kStore: return "store";
    case Kind::kRateCounter: return "rate_counter";
    case Kind::kCounter: return "counter";
    case Kind::kMeter: return "meter";
    case Kind::kTimer: return "timer";
    case Kind::kHistogram: return "histogram";
    case Kind::kMultiFields: return "multi_fields";
    case Kind::kDeltaCounter: return "delta_counter";
  }
  return "unknown";
}

void ClientState::SetTenantStatus(int status) {
  // Stored before the gates are recomputed, because ClientBitsLocked reads it back. Close does the
  // same, so whichever call takes mu_ last sees both changes.
  tenant_status_.store(status, std::memory_order_release);
  std::lock_guard lock(mu_);
  UpdateGatesLocked();
}

void ClientState::Close() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  UpdateGatesLocked();
}

void ClientState::Listen(std::function<void(std::string_view metric_name, bool ok)> fn) {
  std::lock_guard lock(mu_);
  // An empty function removes the listener, which can clear the gate bit again.
  on_emit = std::move(fn);
  UpdateGatesLocked();
}

uint32_t ClientState::ClientBitsLocked() const {
  // The bit is clear only if all three conditions hold; an active, open client with a listener
  // still has it set.
  const bool clear = tenant_status() == kTenantActive && !closed() && !on_emit;
  return clear ? 0 : MetricCore::kGateClient;
}

void ClientState::UpdateGatesLocked() {
  const uint32_t bits = ClientBitsLocked();
  for (const auto& weak : cores_) {
    if (auto core = weak.lock()) {
      if (bits) {
        // Only the client bit is touched, so other bits in the gate survive.
        core->gate.fetch_or(bits, std::memory_order_release);
      } else {
        core->gate.fetch_and(~MetricCore::kGateClient, std::memory_order_release);
      }
    }
  }
}

void ClientState::Attach(const std::shared_ptr<MetricCore>& core) {
  std::lock_guard lock(mu_);
  // Pruning waits until the list has doubled since the last one, which keeps attaching cheap on
  // average: 40 survivors put the next pruning at 80 entries, 3 survivors at 16.
  if (cores_.size() >= prune_at_) {
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    prune_at_ = std::max<size_t>(16, 2 * cores_.size());
  }
  cores_.push_back(core);
  // Attach clears the bit but does not set it. Doing this under mu_ together with the insertion
  // means a status change either finds the core in the list or is already visible here.
  if (ClientBitsLocked() == 0) core->gate.fetch_and(~MetricCore::kGateClient, std::memory_order_release);
}

const std::string* MetricCore::Intern(std::string_view suffix) {
  std::lock_guard lock(intern_mu_);
  // Equal suffixes give the same address. Aggregates keep this pointer, so an entry must stay in
  // place as long as they use it.
  return &*suffixes_.emplace(suffix).first;
}

int MetricCore::FindField(std::string_view suffix, Kind kind) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    // Name and kind must both match, so one name can be defined once per kind.
    if (fields[i].kind == kind && fields[i].name == suffix) return int(i);
  }
  return -1;
}

// For error messages, for example [{bytes rate_counter} {series store}].
std::string MetricCore::FieldsText() const {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += '{';
    out += fields[i].name;
    out += ' ';
    out += KindName(fields[i].kind);
    out += '}';
  }
  out += ']';
  return out;
}

uint32_t MetricCore::HashTags(std::span<const std::string_view> values) const {
  // A metric without tags hashes to 0, not to the FNV starting value.
  if (merged_tags.empty()) return 0;
  uint32_t h = metrics_codec::kFnvOffset;
  for (const auto& slot : merged_tags) {
    h = metrics_codec::FnvAdd(h, slot.key);
    // A slot with a position takes the caller's value there, so values must cover every user_pos;
    // a negative position means the slot's fixed value. The hash depends on the order of
    // merged_tags.
    h = metrics_codec::FnvAdd(h, slot.user_pos >= 0 ? values[size_t(slot.user_pos)] : std::string_view(slot.value));
  }
  return h;
}

TimerAggregate::TimerAggregate(const std::string* s, const TimerOptions& o) : Aggregate(s, Kind::kTimer), options(o) {
  if (options.streaming_summary) summary = std::make_unique<QuantileSummary>(QuantileSummary::DefaultTargets());
}

void TimerAggregate::Observe(double v) {
  std::lock_guard lock(mu);
  // Take leaves min and max at 0, so the first value must set them; otherwise the minimum of
  // positive values would stay 0.
  if (count == 0) {
    min = max = v;
  } else {
    min = std::min(min, v);
    max = std::max(max, v);
  }
  sum += v;
  ++count;
  if (summary) {
    summary->Insert(v);
  } else if (samples.size() < options.sample_capacity) {
    samples.push_back(v);
  }
}

// Fills minimum, maximum, mean, sum, count, then the five quantiles. With nothing observed it
// returns false and leaves out untouched.
bool TimerAggregate::Take(double (&out)[kTimerStats]) {
  static constexpr double kQuantiles[] = {0.5, 0.9, 0.95, 0.99, 0.999};
  std::lock_guard lock(mu);
  if (count == 0) return false;
  out[0] = min;
  out[1] = max;
  out[2] = sum / double(count);
  out[3] = sum;
  out[4] = double(count);
  for (size_t q = 0; q < 5; ++q) {
    if (summary) {
      out[5 + q] = summary->Query(kQuantiles[q]);
    } else {
      // Sorted once, for the first quantile; the others reuse the order.
      if (q == 0) std::sort(samples.begin(), samples.end());
      // With 4 samples, 0.5 picks index 2 and 0.9 picks index 3 (3.6 cut down).
      const size_t idx = size_t(double(samples.size()) * kQuantiles[q]);
      out[5 + q] = samples.empty() ? 0 : samples[std::min(idx, samples.size() - 1)];
    }
  }
  // Reset under the same lock as the reading, so each observation falls into exactly one interval.
  min = max = sum = 0;
  count = 0;
  samples.clear();  // keeps its capacity for the next interval
  if (summary) summary->Reset();
  return true;
}

void HistogramAggregate::Observe(double v) {
  // NaN needs its own test because every comparison with it is false. A value below the first
  // bound would make the bucket index wrap below zero. With bounds 0, 10, 100, the value 10 goes
  // to bucket 1 and 500 to bucket 2.
  if (std::isnan(v) || bounds->empty() || v < bounds->front()) return;
  // The bucket of the greatest lower bound not above v; the last is open.
  const size_t b = size_t(std::upper_bound(bounds->begin(), bounds->end(), v) - bounds->begin()) - 1;
  std::lock_guard lock(mu);
  ++counts[b];
  sum += v;
  ++count;
}

bool HistogramAggregate::Take(std::vector<double>& out) {
  std::lock_guard lock(mu);
  if (count == 0) return false;
  // Cleared only when there is something to report. The result is one count per bucket, then the
  // sum and the total count.
  out.clear();
  for (uint64_t& c : counts) {
    out.push_back(double(c));
    c = 0;
  }
  out.push_back(sum);
  out.push_back(double(count));
  sum = 0;
  count = 0;
  return true;
}

Series::Series(std::shared_ptr<MetricCore> core, std::span<const std::string_view> values, uint32_t tag_hash)
    : core_(std::move(core)), tag_count_(uint32_t(values.size())), tag_hash_(tag_hash) {
  size_t total = 0;
  for (auto v : values) total += v.size();
  // One allocation holds the end offsets followed by the characters: "ab" and "c" give the offsets
  // 2 and 3, then "abc", 11 bytes in all.
  blob_ = std::make_unique<char[]>(sizeof(uint32_t) * values.size() + total);
  char* chars = blob_.get() + sizeof(uint32_t) * values.size();
  uint32_t end = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(chars + end, values[i].data(), values[i].size());
    end += uint32_t(values[i].size());
    std::memcpy(blob_.get() + sizeof(uint32_t) * i, &end, sizeof end);
  }
}

Series::~Series() {
  Aggregate* a = head_.load(std::memory_order_acquire);
  while (a) {
    // Read before the aggregate is deleted.
    Aggregate* next = a->next;
    // Deleted as its concrete type. A meter's published rate and counter are list entries of their
    // own and are freed by this same walk.
    VisitAggregate(*a, [](auto& agg) { delete &agg; });
    a = next;
  }
}

size_t Series::MemoryEstimate() const {
  // The offsets counted here and the value sizes added below make up the blob.
  size_t n = sizeof(Series) + sizeof(uint32_t) * tag_count_ + (cached_tags_ ? cached_tags_->capacity() : 0);
  for (size_t i = 0; i < tag_count_; ++i) n += value(i).size();
  for (Aggregate* a = aggregates(); a; a = a->next) {
    VisitAggregate(*a, [&n](auto& agg) {
      using A = std::remove_cvref_t<decltype(agg)>;
      n += sizeof(A);
      if constexpr (std::is_same_v<A, TimerAggregate>) {
        std::lock_guard lock(agg.mu);  // another thread may be adding a sample
        n += agg.samples.capacity() * sizeof(double);
      }
      if constexpr (std::is_same_v<A, HistogramAggregate>) n += agg.counts.size() * 8;
    });
  }
  return n;
}

void Series::Publish(Aggregate* a) {
  // The link must be in place before the release store, since a reader may follow it as soon as it
  // sees the new head. Anything else a reader needs must also be set before Publish.
  a->next = head_.load(std::memory_order_relaxed);
  head_.store(a, std::memory_order_release);  // writers hold the series' stripe
}

namespace {
// Locks for the creation of aggregates, picked by series address.
std::mutex& InsertLock(const void* series) {
  static constexpr size_t kStripes = 64;
  // Never freed, so the locks remain usable while static objects are destroyed.
  static auto* locks = new std::mutex[kStripes];
  // The shift drops the low six bits, so series 64 bytes apart use neighbouring locks: address
  // 0x1000 gives stripe 0 and 0x1040 stripe 1.
  return locks[(reinterpret_cast<uintptr_t>(series) >> 6) % kStripes];
}

// The rate part of a meter goes under "<suffix>.rate" ("rate" without a
// suffix).
std::string MeterRateSuffix(std::string_view suffix) {
  std::string rate(suffix);
  rate += suffix.empty() ? "rate" : ".rate";
  return rate;
}

// NewAggregate makes the aggregate of every kind but the meter (which is
// made of others); a histogram counts into `bounds`, the metric's or its
// field's.
Result<Aggregate*> NewAggregate(MetricCore& c, std::string_view suffix, Kind kind, const std::vector<double>* bounds) {
  // The new aggregate belongs to the caller until it is published.
  return WithAggregateType(kind, [&](auto type) -> Result<Aggregate*> {
    using A = typename decltype(type)::type;
    if constexpr (std::is_same_v<A, StoreAggregate> || std::is_same_v<A, SumAggregate>) {
      return new A(c.Intern(suffix), kind);
    } else if constexpr (std::is_same_v<A, TimerAggregate>) {
      return new TimerAggregate(c.Intern(suffix), c.timer);
    } else if constexpr (std::is_same_v<A, HistogramAggregate>) {
      if (bounds->empty()) {
        return Fail(metrics_sdk_log::Sprintf("empty bucket array of metric: %s. It will ignore this value", c.name.c_str()));
      }
      return new HistogramAggregate(c.Intern(suffix), bounds);
    } else {
      return Fail("wrong metric type");
    }
  });
}
}  // namespace

Result<Aggregate*> Series::AddLocked(std::string_view suffix, Kind kind) {
  // Looked up again under the lock, because another thread may have added it after the caller's
  // unlocked lookup.
  if (Aggregate* a = Find(suffix, kind)) return a;
  if (core_->multi_field()) return AddFieldLocked(suffix, kind);
  MetricCore& c = *core_;
  if (kind == Kind::kMeter) {
    // Calls AddLocked, not FindOrAdd, because the stripe is already held and its mutex is not
    // recursive. The meter shares these parts with plain counters of the same suffix.
    auto rate = AddLocked(MeterRateSuffix(suffix), Kind::kRateCounter);
    auto total = AddLocked(suffix, Kind::kCounter);
    if (!rate) return rate;
    if (!total) return total;
    auto* m = new MeterAggregate(c.Intern(suffix), kind);
    m->rate = static_cast<SumAggregate*>(*rate);
    m->total = static_cast<SumAggregate*>(*total);
    Publish(m);
    return m;
  }
  if (kind == Kind::kHistogram && !c.has_histogram) {
    return Fail(metrics_sdk_log::Sprintf("didn't found the buckets for histogram metric %s. It will ignore this value",
                                         c.name.c_str()));
  }
  auto a = NewAggregate(c, suffix, kind, &c.histogram_bounds);
  if (a) Publish(*a);
  return a;
}

// Aggregates exist only for defined fields, so the check costs nothing once
// a field has its aggregate.
Result<Aggregate*> Series::AddFieldLocked(std::string_view suffix, Kind kind) {
  MetricCore& c = *core_;
  // A meter has no field of its own kind: meter "q" needs a counter field "q", while a rate field
  // "q.rate" is optional.
  const int field = c.FindField(suffix, kind == Kind::kMeter ? Kind::kCounter : kind);
  if (field < 0) {
    const std::string what = metrics_sdk_log::Sprintf("this Field (%s, %s) in the fields: %s",
                                                      std::string(suffix).c_str(), std::string(KindName(kind)).c_str(),
                                                      c.FieldsText().c_str());
    metrics_sdk_log::Error("NOT found %s", what.c_str());
    return Fail("not found " + what);
  }
  const MetricCore::FieldSpec& defined = c.fields[size_t(field)];
  if (kind == Kind::kMeter) {
    auto total = AddLocked(suffix, Kind::kCounter);
    if (!total) return total;
    auto* m = new MeterAggregate(c.Intern(suffix), kind);
    m->total = static_cast<SumAggregate*>(*total);
    const std::string rate_suffix = MeterRateSuffix(suffix);
    if (c.FindField(rate_suffix, Kind::kRateCounter) >= 0) {
      auto rate = AddLocked(rate_suffix, Kind::kRateCounter);
      if (!rate) {
        // Not yet published, so nothing else would free it.
        delete m;
        return rate;
      }
      m->rate = static_cast<SumAggregate*>(*rate);
    } else {
      // Without a rate field the meter owns a private sum outside the list. The rate pointer is
      // set either way, but a walk over the series does not meet this sum.
      m->unreported = std::make_unique<SumAggregate>(m->suffix, Kind::kRateCounter);
      m->rate = m->unreported.get();
    }
    Publish(m);
    return m;  // reports through its counter (and rate) fields
  }
  auto a = NewAggregate(c, suffix, kind, &defined.bounds);
  if (!a) return a;
  (*a)->field = field;
  // Comes after the field index is stored, so readers of the list never see the aggregate without
  // it.
  Publish(*a);
  return a;
}

Result<Aggregate*> Series::FindOrAdd(std::string_view suffix, Kind kind) {
  // The usual case: an existing aggregate is found without taking the stripe lock.
  if (Aggregate* a = Find(suffix, kind)) return a;
  std::lock_guard lock(InsertLock(this));
  return AddLocked(suffix, kind);
}

Status Series::Merge(const Value& v) {
  auto found = FindOrAdd(v.suffix, v.kind);
  // The value is dropped and the caller gets the reason, such as an undefined field or missing
  // buckets.
  if (!found) return Fail(found.error());
  Land(*found, v);
  Status ok;  // default-initialised: `return {}` would zero the whole error
  return ok;
}

}  // namespace qarn::metrics_sdk
