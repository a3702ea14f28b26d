#include "services/metrics/client_v2.h"

#include <array>
#include <cstring>
#include <mutex>
#include <set>

#include "common/quote.h"
#include "services/metrics/registry.h"
#include "services/metrics/settings.h"
#include "platform/background.h"
#include "platform/per_thread.h"

namespace qarn::metrics {

MetricsClientV2::MetricsClientV2(std::string server, std::string prefix, bool nocheck)
    : server_(std::move(server)),
      prefix_(std::move(prefix)),
      nocheck_(nocheck),
      conf_{server_, !IsUdsPath(server_) && server_ != DefaultMetricsAddress() && server_ != kFallbackAddress},
      sender_(NewSender(conf_)),
      c_(sender_.get()) {}

MetricsClientV2& MetricsClientV2::New(const std::string& server, const std::string& prefix, bool nocheck) {
  return SharedClient(&ClientRegistry::v2, server, prefix, nocheck);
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

namespace {

// One string of a kept emission, with its bytes as one word when it is
// shorter than eight, so that a comparison reads only the caller's side.
struct SiteText {
  std::string s;
  uint64_t word = 0;

  void Set(std::string_view v) {
    s.assign(v);
    word = v.size() < 8 ? ShortWord(v.data(), v.size()) : 0;
  }
  bool Is(std::string_view v) const {
    const size_t n = v.size();
    if (n != s.size()) return false;
    return n < 8 ? ShortWord(v.data(), n) == word : std::memcmp(v.data(), s.data(), n) == 0;
  }
};

// A thread's recent emissions: an emission that matches one byte for byte
// (client, type, name and every tag) has passed the name checks before
// (names are never removed or retyped, and the tag set's entry stands until
// the cache trims), so it goes straight to the batch. Kept by a hash of
// their contents; a second small table remembers, by the addresses the
// caller passed, which entry matched last, so that a caller that passes the
// same strings again is matched without hashing them.
struct EmitSite {
  uint64_t client = 0;  // the client's TagCache::id(); 0: empty
  uint64_t trims = 0;   // the tag cache's trim count when `shared` was found
  int32_t mt = 0;
  std::vector<SiteText> texts;  // the name, then each tag's name and value
  std::shared_ptr<const CachedTags> shared;  // the tag cache's entry
  ThreadAlias alias;                         // and this thread's alias of it
  SampleSlot slot;

  bool Is(uint64_t c, int32_t m, std::string_view name, std::span<const T> tags) const {
    if (client != c || mt != m || texts.size() != 1 + 2 * tags.size() || !texts[0].Is(name)) return false;
    const SiteText* t = texts.data() + 1;
    for (const T& tag : tags) {
      if (!t[0].Is(tag.Name) || !t[1].Is(tag.Value)) return false;
      t += 2;
    }
    return true;
  }
};
constexpr size_t kSites = 64;
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;

uint64_t ContentHash(uint64_t client, int32_t mt, std::string_view name, std::span<const T> tags) {
  uint64_t h = MixHash(client * kMul + uint64_t(mt) + (uint64_t(tags.size()) << 40), name);
  for (const T& t : tags) h = MixHash(MixHash(h, t.Name), t.Value);
  return h;
}

size_t AddressHash(uint64_t client, int32_t mt, std::string_view name, std::span<const T> tags) {
  uint64_t h = (client * kMul) ^ reinterpret_cast<uintptr_t>(name.data()) ^ (uint64_t(mt) << 56);
  h = (h ^ name.size()) * kMul;
  h = (h ^ reinterpret_cast<uintptr_t>(tags.data()) ^ (uint64_t(tags.size()) << 48)) * kMul;
  return size_t(h >> 32);
}

}  // namespace

Status MetricsClientV2::Emit(int32_t mt, std::string_view name, Result<double> v, int64_t ts, Tags tags) {
  thread_local auto* const site_list = platform::NewPerThread<std::array<EmitSite, kSites>>();
  auto& sites = *site_list;
  thread_local std::array<uint8_t, 2 * kSites> last;  // by AddressHash: the site that matched
  const uint64_t client = t_.id();
  uint8_t& hint = last[AddressHash(client, mt, name, tags) % last.size()];
  EmitSite* site = &sites[hint];
  if (!site->Is(client, mt, name, tags)) {
    const size_t i = ContentHash(client, mt, name, tags) % kSites;
    site = &sites[i];
    hint = uint8_t(i);
    if (!site->Is(client, mt, name, tags)) site = nullptr;
  }
  if (site != nullptr && site->trims == t_.trims()) {
    if (!v) return Fail(v.error());
    return c_.Add(mt, prefix_, name, *v, ts, site->alias.Get(site->shared), site->slot);
  }

  if (!nocheck_) {
    // Declarations are read without the client's lock (see NameTypes).
    const int32_t declared = metrictypes_.Find(name);
    if (declared == NameTypes::kAbsent) return Fail("emit undefined metrics");
    if (declared != mt && !(declared == kStore && mt == kTsStore)) return Fail("emit bad metrics type");
  }
  if (!v) return Fail(v.error());
  if (!IsValidString(name)) return Fail("metrics name err");
  EmitSite& s = sites[hint];
  s.client = 0;  // while it is refilled
  s.shared = t_.Shared(tags, &s.trims);
  s.alias.Reset();
  s.mt = mt;
  s.texts.resize(1 + 2 * tags.size());
  s.texts[0].Set(name);
  for (size_t i = 0; i < tags.size(); ++i) {
    s.texts[1 + 2 * i].Set(tags[i].Name);
    s.texts[2 + 2 * i].Set(tags[i].Value);
  }
  s.slot = SampleSlot{};
  s.client = client;
  return c_.Add(mt, prefix_, name, *v, ts, s.alias.Get(s.shared), s.slot);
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
      PrintDiagnostic("[WARN] Flush " + QuotedText(c->entity().name) + " err: " + st.error().message);
    }
  }
  for (TimerImpl* t : timers) {
    if (auto st = t->Flush(); !st) {
      PrintDiagnostic("[WARN] Flush " + QuotedText(t->entity().name) + " err: " + st.error().message);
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
