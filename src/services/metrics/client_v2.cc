#include "services/metrics/client_v2.h"

#include <mutex>
#include <set>

#include "services/metrics/registry.h"
#include "services/metrics/settings.h"
#include "platform/background.h"

namespace qarn::metrics {

MetricsClientV2::MetricsClientV2(std::string server, std::string prefix, bool nocheck)
    : server_(std::move(server)),
      prefix_(std::move(prefix)),
      nocheck_(nocheck),
      conf_{server_, !IsUdsPath(server_) && server_ != DefaultMetricsAddress() && server_ != kFallbackAddress},
      sender_(NewSender(conf_)),
      c_(sender_.get()) {}

MetricsClientV2& MetricsClientV2::New(const std::string& server, const std::string& prefix, bool nocheck) {
  std::string key = RegistryKey(server, prefix, nocheck);
  std::unique_lock lock(Registry().mu);
  auto it = Registry().v2.find(key);
  if (it != Registry().v2.end()) return *it->second;
  auto* c = new MetricsClientV2(server, prefix, nocheck);  // lives as long as the process
  Registry().v2.emplace(std::move(key), c);
  return *c;
}

MetricsClientV2& MetricsClientV2::NewDefault(const std::string& prefix, bool nocheck) {
  return New(DefaultMetricsAddress(), prefix, nocheck);
}

Status MetricsClientV2::Define(std::string_view name, int32_t mt) {
  if (nocheck_) return {};
  std::unique_lock lock(mu_);
  if (metrictypes_.Add(name, mt) != mt) return Fail("duplicated metrics name");
  return {};
}

MetricEntity MetricsClientV2::MakeMetricEntity(int32_t mt, std::string_view name, int64_t ts, double v, Tags tags) {
  MetricEntity e;
  e.mt = mt;
  e.prefix = prefix_;
  e.name = std::string(name);
  e.v = v;
  e.ts = ts;
  e.tt = t_.GetOrCreate(tags);
  return e;
}

Status MetricsClientV2::Emit(int32_t mt, std::string_view name, Result<double> v, int64_t ts, Tags tags) {
  if (!nocheck_) {
    // Declarations are read without the client's lock (see NameTypes).
    const int32_t declared = metrictypes_.Find(name);
    if (declared == NameTypes::kAbsent) return Fail("emit undefined metrics");
    if (declared != mt && !(declared == kStore && mt == kTsStore)) return Fail("emit bad metrics type");
  }
  if (!v) return Fail(v.error());
  if (!IsValidString(name)) return Fail("metrics name err");
  return c_.Send(MakeMetricEntity(mt, name, ts, *v, tags));
}

Status VerifyNameAndTags(std::string_view name, std::span<const T> tags) {
  if (!IsValidString(name)) return Fail("metrics name err");
  std::set<std::string_view> seen;
  for (const T& t : tags) {
    if (!IsValidString(t.Name)) return Fail("metrics tag name err");
    if (!IsValidString(t.Value)) return Fail("metrics tag value err");
    if (!seen.insert(t.Name).second) return Fail("duplicated metrics tag");
  }
  return {};
}

namespace {
bool SameIdentity(const MetricEntity& a, const MetricEntity& b) {
  return a.mt == b.mt && a.prefix == b.prefix && a.name == b.name && a.tt == b.tt;
}
}  // namespace

Result<Counter*> MetricsClientV2::RegisterCounterOf(int32_t mt, std::string_view name, Tags tags) {
  if (auto st = VerifyNameAndTags(name, tags); !st) return Fail(st.error());
  MetricEntity e = MakeMetricEntity(mt, name, 0, 0, tags);
  std::unique_lock lock(mu_);
  for (CounterImpl* c : counters_) {
    if (SameIdentity(c->entity(), e)) return Fail("duplicated metrics name");
  }
  auto* c = new CounterImpl(std::move(e), &c_);  // lives as long as the client
  counters_.push_back(c);
  return static_cast<Counter*>(c);
}

Result<Timer*> MetricsClientV2::RegisterTimer(std::string_view name, Tags tags) {
  if (auto st = VerifyNameAndTags(name, tags); !st) return Fail(st.error());
  MetricEntity e = MakeMetricEntity(kTimer, name, 0, 0, tags);
  std::unique_lock lock(mu_);
  for (TimerImpl* t : timers_) {
    if (SameIdentity(t->entity(), e)) return Fail("duplicated metrics name");
  }
  auto* t = new TimerImpl(std::move(e), &c_);
  timers_.push_back(t);
  return static_cast<Timer*>(t);
}

void MetricsClientV2::FlushCountersAndTimers() {
  std::vector<CounterImpl*> counters;
  std::vector<TimerImpl*> timers;
  {
    std::shared_lock lock(mu_);
    counters = counters_;
    timers = timers_;
  }
  for (CounterImpl* c : counters) {
    if (auto st = c->Flush(); !st) {
      PrintDiagnostic("[WARN] Flush " + Quoted(c->entity().name) + " err: " + st.error().message);
    }
  }
  for (TimerImpl* t : timers) {
    if (auto st = t->Flush(); !st) {
      PrintDiagnostic("[WARN] Flush " + Quoted(t->entity().name) + " err: " + st.error().message);
    }
  }
}

void MetricsClientV2::Flush() {
  FlushCountersAndTimers();
  c_.Flush();
}

void MetricsClientV2::PeriodicFlush() {
  NoInlineSends guard;
  FlushCountersAndTimers();
  c_.FlushToSender();
}

bool MetricsClientV2::flush_loop_running() const {
  std::shared_lock lock(mu_);
  return flush_loop_running_;
}

void MetricsClientV2::SetFlushInterval(std::chrono::nanoseconds d) {
  if (d < std::chrono::milliseconds(1)) return;
  {
    std::unique_lock lock(mu_);
    if (flush_loop_running_) return;
    flush_loop_running_ = true;
  }
  platform::StartPeriodicTask("metrics client flush", d, [this] { PeriodicFlush(); });
}

}  // namespace qarn::metrics
