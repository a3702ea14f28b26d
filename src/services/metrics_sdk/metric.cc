/*
 * Turns metric definitions and tag values into emitters and lands emitted values in aggregates.
 * MetricRegistry::NewMetricWithOps checks a definition, lays out its columns and registers a
 * MetricImpl, whose collector holds the series. The tag methods of Metric bring values into
 * definition order and go through Choose and Find to a series, which the Emitter keeps so that
 * repeated emissions skip that lookup. Emit takes a short path or goes on to EmitChecked, Merge
 * and MergeNew. An error met while building an emitter is stored in it and comes out of Emit.
 */
#include "services/metrics_sdk/metric.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "services/metrics_codec/chars.h"
#include "services/metrics_sdk/packer.h"
#include "services/metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {

namespace {

using metrics_sdk_log::Sprintf;

// Stands in for a tag that WithTags was not given, an empty value in AppendTag, or an invalid
// value that Choose replaces.
constexpr std::string_view kMissing = "-";
// Tag values of one call live on the stack up to this many tags.
constexpr size_t kInlineTags = 16;

// "[a b c]", the way lists read in notices.
template <typename List>
std::string ListText(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ' ';
    out.append(std::string_view(s));
    first = false;
  }
  out += ']';
  return out;
}

// Tag values of one call: on the stack for common tag counts.
class ValueBuffer {
 public:
  // Up to 16 values use the inline array and 17 or more the vector; n_ makes the same choice on
  // each access. The buffer holds views, so the viewed text must outlive it.
  explicit ValueBuffer(size_t n) : n_(n) {
    if (n > kInlineTags) heap_.resize(n);
  }
  std::string_view& operator[](size_t i) { return n_ > kInlineTags ? heap_[i] : inline_[i]; }
  std::span<const std::string_view> span() const {
    return n_ > kInlineTags ? std::span<const std::string_view>(heap_) : std::span<const std::string_view>(inline_, n_);
  }

 private:
  size_t n_;
  std::string_view inline_[kInlineTags];
  std::vector<std::string_view> heap_;
};

Emitter Choose(MetricImpl* impl, std::span<const std::string_view> values);

}  // namespace

MetricOption SetCompactTimer() {
  return [](MetricOptions& o) { o.compact_timer = true; };
}
MetricOption SetTimerStreamingSummary() {
  return [](MetricOptions& o) { o.timer_streaming_summary = true; };
}
MetricOption SetHistogramBuckets(std::vector<double> lower_bounds) {
  // Assigns the whole list, so a later option of this sort replaces an earlier one.
  return [b = std::move(lower_bounds)](MetricOptions& o) { o.histogram_buckets = b; };
}

MetricOption DefineField(std::string name, Kind kind, std::vector<double> buckets) {
  // Appends, so several of these options add up, and their order becomes the order of fields and
  // columns.
  return [f = FieldDef{std::move(name), kind, std::move(buckets)}](MetricOptions& o) { o.fields.push_back(f); };
}

namespace {

bool IsFieldKind(Kind k) {
  switch (k) {
    case Kind::kStore:
    case Kind::kRateCounter:
    case Kind::kCounter:
    case Kind::kTimer:
    case Kind::kHistogram:
    case Kind::kDeltaCounter: return true;
    default: return false;
  }
}

std::vector<double> SortedBounds(std::vector<double> b) {
  // NaN has to go before sorting, because it breaks the ordering std::sort relies on. For example,
  // {5, NaN, 1, 5} becomes {1, 5}.
  std::erase_if(b, [](double v) { return std::isnan(v); });
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return b;
}

// The fields of a multi-field metric and the columns of its block: one per
// plain field, ten per timer ("<name>:min" ...), three per delta counter
// ("<name>:delta" ...), and per histogram one per bucket then sum and count
// ("hist:<name>:b-<bound>", "hist:<name>:sum", "hist:<name>:count"). Each
// column carries its field's kind as value type.
Status BuildFields(const std::vector<FieldDef>& defs, size_t max_fields, MetricCore& core) {
  if (defs.size() > max_fields) {
    return Fail(Sprintf("too many fields: %zu, the limit per metric is %zu", defs.size(), max_fields));
  }
  std::set<std::string_view> names;
  for (const auto& d : defs) {
    if (!metrics_codec::IsValidName(d.name)) return Fail("invalid field name: " + metrics_codec::Printable(d.name));
    if (!IsFieldKind(d.kind)) {
      return Fail(Sprintf("wrong metric type of field %s: %s", d.name.c_str(), std::string(KindName(d.kind)).c_str()));
    }
    if (!names.insert(d.name).second) return Fail("duplicate field: " + d.name);
    MetricCore::FieldSpec f;
    f.name = d.name;
    f.kind = d.kind;
    // Each field owns a contiguous range of columns. A counter followed by a timer gives the
    // counter first column 0 and 1 column, the timer first column 1 and 10 columns.
    f.first_column = uint32_t(core.columns.size());
    const auto vtype = int8_t(d.kind);
    auto stat_columns = [&](std::span<const std::string_view> stats) {
      for (std::string_view stat : stats) core.columns.push_back({d.name + ":" + std::string(stat), vtype});
    };
    switch (d.kind) {
      case Kind::kTimer: stat_columns(metrics_codec::kTimerStats); break;
      case Kind::kDeltaCounter: stat_columns(metrics_codec::kDeltaStats); break;
      case Kind::kHistogram:
        // The columns follow the sorted, distinct bounds, not the list as given: {5, 1, 5} yields
        // b-1 and b-5, then sum and count, so 4 columns.
        f.bounds = SortedBounds(d.buckets);
        for (double b : f.bounds) core.columns.push_back({"hist:" + d.name + ":b-" + ShortestDecimal(b), vtype});
        core.columns.push_back({"hist:" + d.name + ":sum", vtype});
        core.columns.push_back({"hist:" + d.name + ":count", vtype});
        break;
      default: core.columns.push_back({d.name, vtype}); break;
    }
    f.columns = uint32_t(core.columns.size() - f.first_column);
    core.fields.push_back(std::move(f));
    // A block holds at most this many fields; more would fail every pack.
    if (core.columns.size() > metrics_codec::kMaxFields) return Fail("too_many_fields");
  }
  return {};
}

}  // namespace

MetricImpl::MetricImpl(std::shared_ptr<MetricCore> core, const ClientSettings& settings, bool noop)
    : core_(std::move(core)), noop_(noop), discard_invalid_tag_(settings.discard_invalid_tag) {
  // A no-op metric has no collector. Code that reaches for the collector must rule out noop()
  // first, as the tag methods of Metric do, or take its metrics from the registry, where no-op
  // ones are not entered.
  if (!noop_) collector_ = std::make_unique<ShardingCollector>(core_, settings.shard_count, settings.force_drop);
}

const std::string& Metric::name() const {
  // The method returns a reference, so a metric without an impl needs an empty string that
  // outlives the call.
  static const std::string kNone;
  return impl_ ? impl_->core().name : kNone;
}

// The friend of Emitter's private constructors.
class EmitterFactory {
 public:
  // With an impl, the failed emitter also carries the metric's core, through which Unbound reaches
  // the client's on_emit; without one the error is returned but no listener hears of it.
  static Emitter Error(qarn::Error e, const MetricImpl* impl = nullptr) {
    return Emitter(std::move(e), impl ? impl->core_ptr() : nullptr);
  }
  static Emitter Of(std::shared_ptr<Series> s) { return Emitter(std::move(s)); }
};

namespace {

Emitter Find(MetricImpl* impl, std::span<const std::string_view> values) {
  bool created = false;
  auto series = impl->collector()->Get(values, &created);
  if (!series) return EmitterFactory::Error(series.error(), impl);
  // Get reports whether this call made the series, so finding an existing one leaves the counters
  // alone. Relaxed order is enough for plain tallies that guard no other data.
  if (created) {
    impl->cache_series.fetch_add(1, std::memory_order_relaxed);
    impl->cache_mem.fetch_add((*series)->MemoryEstimate(), std::memory_order_relaxed);
  }
  return EmitterFactory::Of(std::move(*series));
}

Emitter Choose(MetricImpl* impl, std::span<const std::string_view> values) {
  size_t bad = 0;
  while (bad < values.size() && metrics_codec::IsValidTagValue(values[bad])) ++bad;
  if (bad == values.size()) return Find(impl, values);  // the common case: no copy of the values
  // One invalid value fails the whole emitter unless the client asked for replacement; the message
  // names the first offender.
  if (!impl->discard_invalid_tag()) {
    return EmitterFactory::Error(qarn::Error(Sprintf("tag name: \"%s\", invalid tag value: \"%s\"",
                                                     impl->core().tag_names[bad].c_str(),
                                                     metrics_codec::Printable(values[bad]).c_str())),
                                 impl);
  }
  ValueBuffer replaced(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Values before the first bad one were checked above and are not checked again. With {"a",
    // <invalid>, "c"}, bad is 1 and the result is {"a", "-", "c"}.
    replaced[i] = i < bad || metrics_codec::IsValidTagValue(values[i]) ? values[i] : kMissing;
  }
  return Find(impl, replaced.span());
}

}  // namespace

// Values are matched to tag names by position, so their count must be exact. A no-op metric
// returns before that check, with a default emitter that accepts and drops everything.
Emitter Metric::WithTagValues(std::span<const std::string_view> values) const {
  if (!impl_) return EmitterFactory::Error(qarn::Error("nil metric"));
  if (impl_->noop()) return {};
  const auto& names = impl_->core().tag_names;
  if (values.size() != names.size()) {
    return EmitterFactory::Error(qarn::Error(Sprintf("tag values: %s does not match length: %zu, pre-defined tag names: %s",
                                                     ListText(values).c_str(), names.size(), ListText(names).c_str())),
                                 impl_.get());
  }
  return Choose(impl_.get(), values);
}

// Accepts tags in any order and fewer than defined, but not more. A name given twice within that
// limit keeps its last value.
Emitter Metric::WithTags(std::span<const T> tags) const {
  if (!impl_) return EmitterFactory::Error(qarn::Error("nil metric"));
  if (impl_->noop()) return {};
  const auto& names = impl_->core().tag_names;
  if (tags.size() > names.size()) {
    std::vector<std::string> shown;
    for (const auto& t : tags) shown.push_back("{" + std::string(t.Name) + " " + std::string(t.Value) + "}");
    return EmitterFactory::Error(qarn::Error(Sprintf("tag: %s does not match length: %zu. pre-defined tag names: %s",
                                                     ListText(shown).c_str(), names.size(), ListText(names).c_str())),
                                 impl_.get());
  }
  ValueBuffer values(names.size());
  for (size_t i = 0; i < names.size(); ++i) values[i] = kMissing;
  for (size_t i = 0; i < tags.size(); ++i) {
    // Tags passed in definition order match here at once; others need the linear search below.
    // With names a, b, c and tags b=2, a=1, both are searched for, and the values become 1, 2,
    // "-".
    if (tags[i].Name == names[i]) {
      values[i] = tags[i].Value;
      continue;
    }
    auto it = std::find(names.begin(), names.end(), tags[i].Name);
    if (it == names.end()) {
      return EmitterFactory::Error(qarn::Error(Sprintf("undefined tag name: %s", std::string(tags[i].Name).c_str())),
                                   impl_.get());
    }
    values[size_t(it - names.begin())] = tags[i].Value;
  }
  return Choose(impl_.get(), values.span());
}

// Tags must come in definition order, one call each. The first error sticks to the index: later
// calls do nothing, and WithTagIndex hands the error to the emitter.
void Metric::AppendTag(TagIndex& index, std::string_view name, std::string_view value) const {
  if (!impl_ || index.error_) return;
  const auto& names = impl_->core().tag_names;
  const size_t next = index.values_.size();
  if (next >= names.size()) {
    index.error_ = qarn::Error("appended tags are more than defined");
    return;
  }
  if (names[next] != name) {
    index.error_ = qarn::Error(Sprintf("unsorted tags, expect %s, find %s", names[next].c_str(), std::string(name).c_str()));
    return;
  }
  index.values_.emplace_back(value.empty() ? kMissing : value);
}

Emitter Metric::WithTagIndex(const TagIndex& index) const {
  if (!impl_) return EmitterFactory::Error(qarn::Error("nil metric"));
  if (impl_->noop()) return {};
  if (index.error_) return EmitterFactory::Error(*index.error_, impl_.get());
  // Appending may have stopped short. Two tags appended out of three defined are refused here,
  // whereas WithTags would fill the third with "-".
  if (index.values_.size() != impl_->core().tag_names.size()) {
    return EmitterFactory::Error(qarn::Error("the number of tags does not match defined"), impl_.get());
  }
  ValueBuffer values(index.values_.size());
  for (size_t i = 0; i < index.values_.size(); ++i) values[i] = index.values_[i];
  return Choose(impl_.get(), values.span());
}

void Metric::Close() const {
  if (impl_) impl_->core().Close();
}

// A success to copy: with g++ every Status made from nothing clears the
// whole error record first, which would be most of a bound emission.
constinit const Status kOk;

// The hot path of every emission: one word says whether anything needs
// checking, and a single value whose aggregate the emitter knows lands
// there. Everything else takes the full path.
Status Emitter::Emit(std::span<const Value> values) {
  // An emitter without a series is a failed or a default one; this is settled before core_ is
  // dereferenced.
  if (series_ == nullptr) [[unlikely]] return Unbound();
  if (values.size() == 1 && core_->gate.load(std::memory_order_acquire) == 0) [[likely]] {
    const Value& v = values[0];
    Aggregate* a = hint_.get();
    // The hint holds the aggregate of an earlier emission, which may differ in suffix or kind, so
    // it must confirm that it takes this value.
    if (a != nullptr && a->Takes(v.suffix, v.kind)) [[likely]] {
      series_->Land(a, v);
      return kOk;
    }
  }
  // The test above may have failed on the value count or the hint alone, so the gate is read again
  // to pick the path.
  if (core_->gate.load(std::memory_order_acquire) != 0) return EmitChecked(values);
  return Merge(values);
}

// A failed emitter refuses, a default one drops quietly.
Status Emitter::Unbound() const {
  if (!failure_) return kOk;
  const MetricCore* core = failure_->core.get();
  // Each attempt on a failed emitter is reported as a failure, provided the error came with a
  // core; "nil metric" comes without one.
  if (core && core->client && core->client->on_emit) core->client->on_emit(core->name, false);
  return Fail(failure_->error);
}

// The tenant, client and metric checks, and the emission listener.
Status Emitter::EmitChecked(std::span<const Value> values) {
  MetricCore& core = *core_;
  ClientState& client = *core.client;
  // Read once and passed on to Refusal, so that both judge the same tenant status.
  const int status = client.tenant_status();
  if (status != kTenantActive || core.closed.load(std::memory_order_acquire) || client.closed()) {
    Status refused = Refusal(core, status);
    // A Status is false on failure. Refusal returns success for a pending tenant, and control then
    // falls through to Merge.
    if (!refused) {
      if (client.on_emit) client.on_emit(core.name, false);
      return refused;
    }
  }
  Status merged = Merge(values);
  // False means that at least one value failed, not that none landed: if the second of three fails
  // in MergeNew, the third is still tried.
  if (client.on_emit) client.on_emit(core.name, bool(merged));
  return merged;
}

Status Emitter::Merge(std::span<const Value> values) {
  if (values.empty()) return kOk;
  Series& series = *series_;
  const Value& first = values[0];
  Aggregate* a = hint_.get();
  if (a == nullptr || !a->Takes(first.suffix, first.kind)) {
    a = series.Find(first.suffix, first.kind);
    // Nothing has landed yet, so the whole span goes over, the first value included. The hint
    // stays as it was; a later emission finds the new aggregate and sets it.
    if (a == nullptr) return MergeNew(series, values);
    hint_.set(a);
  }
  series.Land(a, first);
  for (size_t i = 1; i < values.size(); ++i) {
    // Passes on only what has not landed, or values would be counted twice. If the third of four
    // has no aggregate, MergeNew gets the third and fourth.
    if (!series.MergeExisting(values[i])) return MergeNew(series, values.subspan(i));
  }
  return kOk;
}

// A closed client, an inactive tenant or a closed metric refuses the
// values; a pending tenant takes them.
Status Emitter::Refusal(const MetricCore& core, int status) {
  const ClientState& client = *core.client;
  // The order decides which reason is reported: a closed client comes before an inactive tenant,
  // and that before a closed metric. The pending notice comes last, so values that are refused
  // don't trigger it.
  if (client.closed()) return Fail("client closed");
  if (status == kTenantInactive) {
    return Fail(Sprintf("Client: %s of Tenant: %s is invalid, will drop the data", client.prefix.c_str(),
                        client.tenant.c_str()));
  }
  if (core.closed.load(std::memory_order_acquire)) return Fail(Sprintf("metric %s already closed", core.name.c_str()));
  if (status == kTenantPending) {
    metrics_sdk_log::Debug("Client: %s of Tenant: %s is initializing", client.prefix.c_str(), client.tenant.c_str());
  }
  return kOk;
}

// The rest of an emission from the first value whose aggregate does not
// exist yet; the first error is returned, after every value was tried.
Status Emitter::MergeNew(Series& series, std::span<const Value> values) {
  Status result = kOk;
  for (const Value& v : values) {
    // Tried again for each value, since an earlier value of the same call may just have created
    // the aggregate this one needs.
    if (series.MergeExisting(v)) continue;
    Status s = series.Merge(v);
    if (!s && result) result = std::move(s);
  }
  return result;
}

MetricRegistry::MetricRegistry(ClientSettings settings)
    : settings_(std::move(settings)), state_(std::make_shared<ClientState>()) {
  state_->prefix = settings_.prefix;
  state_->tenant = settings_.tenant;
  // Each metric's collector is built with this count, so 0 or a negative setting becomes 1.
  if (settings_.shard_count < 1) settings_.shard_count = 1;
}

// Returns a usable metric in every case. On an error it is a no-op metric, outside the registry,
// paired with the failure, so a caller that goes on regardless emits into nothing.
std::pair<Metric, Status> MetricRegistry::NewMetricWithOps(std::string_view name, std::vector<std::string> tag_names,
                                                           const std::vector<MetricOption>& options) {
  auto noop = [&](Error e) {
    auto core = std::make_shared<MetricCore>();
    core->name = std::string(name);
    core->client = state_;
    return std::pair<Metric, Status>(Metric(std::make_shared<MetricImpl>(core, settings_, true)), Fail(std::move(e)));
  };
  const std::string& prefix = settings_.prefix;
  if (name.empty() && !settings_.allow_empty_metric_name) return noop(Error("empty metrics name"));
  if (prefix.empty() && name.empty()) return noop(Error("both client prefix and metrics infix are empty"));
  std::string full = prefix;
  // The dot joins two non-empty parts: "app" and "req" give "app.req". An empty name, where
  // allowed, gives "app", and an empty prefix gives "req".
  if (!prefix.empty() && !name.empty()) full += '.';
  full += name;
  if (!metrics_codec::IsValidName(full)) {
    return noop(Error("invalid metrics name: " + metrics_codec::Printable(full)));
  }
  {
    std::set<std::string_view> seen;
    for (const auto& t : tag_names) {
      if (!seen.insert(t).second) return noop(Error("duplicate tags: " + ListText(tag_names)));
    }
  }
  for (const auto& t : tag_names) {
    if (!metrics_codec::IsValidName(t)) return noop(Error("invalid tag name: " + metrics_codec::Printable(t)));
  }
  for (const auto& t : tag_names) {
    for (const auto& g : settings_.global_tags) {
      // Both sets are merged by key below, so a shared name would put the same key into the list
      // twice.
      if (g.Key == t) return noop(Error("tag already existed in global tags: " + t));
    }
  }

  MetricOptions opts;
  for (const auto& o : options) {
    // Empty options are passed over. The rest run in the order given.
    if (o) o(opts);
  }
  auto core = std::make_shared<MetricCore>();
  core->name = full;
  core->tag_names = std::move(tag_names);
  core->report_initial_value = settings_.report_initial_value;
  core->ignore_unchanged_counter = settings_.ignore_unchanged_counter;
  core->cache_tags = settings_.cache_tags;
  core->timer.compatible = !opts.compact_timer;
  core->timer.streaming_summary = opts.timer_streaming_summary;
  // The presence of the option counts, not its content: an empty list still makes has_histogram
  // true, with no bounds.
  if (opts.histogram_buckets) {
    core->has_histogram = true;
    core->histogram_bounds = SortedBounds(*opts.histogram_buckets);
  }
  if (!opts.fields.empty()) {
    // A failure may leave this core half filled; it is dropped, as noop builds a fresh one.
    if (Status st = BuildFields(opts.fields, settings_.max_fields_per_metric, *core); !st) return noop(st.error());
  }
  core->client = state_;
  // The union of the metric's tags and the global tags, by key.
  for (size_t i = 0; i < core->tag_names.size(); ++i) core->merged_tags.push_back({core->tag_names[i], int(i), {}});
  // An index of -1 marks a value stored in the entry itself, while a metric tag carries its
  // position among the tag values. Tags zone, app and global host=h1 sort to app (1), host (-1,
  // "h1"), zone (0).
  for (const auto& g : settings_.global_tags) core->merged_tags.push_back({g.Key, -1, g.Value});
  std::stable_sort(core->merged_tags.begin(), core->merged_tags.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  auto impl = std::make_shared<MetricImpl>(core, settings_, false);
  state_->Attach(core);

  // The checks so far use arguments and settings, so the lock is taken just for the lookup and the
  // entry. Both must happen under one lock, or two threads could register the same name.
  std::lock_guard lock(mu_);
  auto it = by_name_.find(full);
  if (it != by_name_.end() && !settings_.allow_duplicate_metrics) {
    return noop(Error("duplicate metric name: " + full));
  }
  // The limit counts distinct names. Where duplicates are allowed, another metric under a known
  // name is accepted even at the limit.
  if (it == by_name_.end() && by_name_.size() >= settings_.max_metrics_per_client) {
    std::string msg = Sprintf("reached max limit num[%zu] of metrics", settings_.max_metrics_per_client);
    metrics_sdk_log::Info("%s", msg.c_str());
    return noop(Error(std::move(msg)));
  }
  by_name_[full].push_back(impl);
  order_.push_back(impl);
  return {Metric(impl), Status{}};
}

std::vector<std::shared_ptr<MetricImpl>> MetricRegistry::Metrics() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MetricImpl>> out;
  out.reserve(order_.size());
  for (const auto& m : order_) {
    if (!m->core().closed.load(std::memory_order_acquire)) out.push_back(m);
  }
  return out;
}

// Drops closed metrics from the registry but still returns them this once, so that values they
// took before closing can be packed. The copy must therefore be made before the erasing.
std::vector<std::shared_ptr<MetricImpl>> MetricRegistry::MetricsForPacking() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<MetricImpl>> out = order_;
  auto closed = [](const std::shared_ptr<MetricImpl>& m) { return m->core().closed.load(std::memory_order_acquire); };
  std::erase_if(order_, closed);
  for (auto it = by_name_.begin(); it != by_name_.end();) {
    std::erase_if(it->second, closed);
    // An emptied list has to leave the map, because NewMetricWithOps takes any entry as a name in
    // use and counts it towards the limit. Going on from the iterator that erase returns keeps the
    // loop valid.
    it = it->second.empty() ? by_name_.erase(it) : std::next(it);
  }
  return out;
}

GcResult MetricRegistry::GC(uint32_t expire_rounds) {
  GcResult total;
  // Iterates over a snapshot of the open metrics, so registration is not blocked during the
  // collection.
  for (const auto& m : Metrics()) {
    try {
      GcResult r = m->collector()->GC(expire_rounds, kMetricGcThreshold);
      total.expired += r.expired;
      total.removed += r.removed;
      // The amount is capped at the count just read, as an unsigned counter would wrap below zero:
      // 5 removed against a count of 3 takes off 3.
      if (r.removed) m->cache_series.fetch_sub(std::min<uint64_t>(r.removed, m->cache_series.load()));
    } catch (const std::exception& e) {
      // Caught per metric, so one failure leaves the others to be collected and the totals so far
      // intact.
      metrics_sdk_log::Error("panic on do metrics gc, err: %s", e.what());
    }
  }
  return total;
}

}  // namespace qarn::metrics_sdk
