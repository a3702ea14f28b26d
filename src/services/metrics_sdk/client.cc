/*
 * Builds metrics clients from options and runs their sending, cleanup and shutdown. `Client::New`
 * checks and merges the settings, then starts sending at once for the default tenant, or only
 * after a fetched configuration turns another tenant active. On each pass the send loop calls
 * `SendOnce`, whose packers hand packets to the sink, and from there `WritePacket` passes them to
 * the agent writer with retries. `mu_` keeps packing and cleanup apart, while `task_mu_` orders
 * starting, stopping and closing. Code that needs both locks takes `task_mu_` first.
 */
#include "services/metrics_sdk/client.h"

#include <algorithm>
#include <map>

#include "services/metrics_codec/chars.h"
#include "services/metrics_sdk_log/logger.h"
#include "platform/background.h"

namespace qarn::metrics_sdk {

namespace log = metrics_sdk_log;

namespace {

// A write is tried this often, this far apart, before its packet is dropped.
constexpr int kWriteAttempts = 3;
// Waited between attempts only, so three failed attempts add two waits, 20 ms in all, to the pass
// that is writing.
constexpr auto kWriteRetryDelay = std::chrono::milliseconds(10);
// Cleanup runs every quarter of the expiry, but not more often than this.
constexpr auto kMinCleanupPeriod = std::chrono::seconds(300);
constexpr double kCleanupFraction = 0.25;
// A pass that takes this share of the interval asks for more connections.
constexpr double kSlowPassShare = 0.8;

// Whole microseconds, cut toward zero: 1999 ns gives 1.
template <typename D>
int64_t Micros(D d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// A tenant configuration in one line: members the provider left out show
// as "<nil>".
std::string ConfigText(const MetricsConfig& c) {
  // With every member set the line reads like "{Tenant:t IsTenantActive:true
  // MinIntervalInSecond:30 Extras:map[a:1 b:2]}".
  std::string out = "{Tenant:" + c.Tenant.value_or("<nil>");
  out += " IsTenantActive:";
  out += c.IsTenantActive ? (*c.IsTenantActive ? "true" : "false") : "<nil>";
  out += " MinIntervalInSecond:";
  out += c.MinIntervalInSecond ? std::to_string(*c.MinIntervalInSecond) : "<nil>";
  out += " Extras:map[";
  bool first = true;
  for (const auto& [k, v] : c.Extras) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]}";
}

}  // namespace

// `tags` are matched by position, so callers pass them in the metric's own tag order. A failure
// goes to the log alone and not to another monitor metric, so one failed report cannot set off a
// chain of them.
void EmitMonitor(const Metric& m, std::initializer_list<std::string_view> tags, std::initializer_list<Value> values) {
  Status s = m.WithTagValues(tags).Emit(values);
  if (!s) log::Warn("failed to emit monitor metric: %s", s.error().what().c_str());
}

// Like the options below, this returns a closure that `New` runs in the order given, so a later
// `SetTenant` replaces an earlier one. The closure copies its value out instead of moving it,
// which lets one option serve several clients.
ClientOption SetTenant(std::string tenant) {
  return [t = std::move(tenant)](ClientOptions& o) { o.tenant = t; };
}
// The inner call is the two-argument overload, which is given the current interval and the wanted
// one and returns the interval to use.
ClientOption SetTimeInterval(int64_t seconds) {
  // An unsupported value keeps what was set before (0: the default).
  return [seconds](ClientOptions& o) { o.interval_s = metrics_sdk::SetTimeInterval(o.interval_s, seconds); };
}
ClientOption SetGlobalTags(std::vector<std::pair<std::string, std::string>> tags) {
  // Appends, so repeated options add up; `New` settles duplicate keys once all options have run.
  return [t = std::move(tags)](ClientOptions& o) { o.global_tags.insert(o.global_tags.end(), t.begin(), t.end()); };
}
// This and the other flag options can only switch a flag on; with none given the flag stays false.
ClientOption AllowDuplicateMetrics() {
  return [](ClientOptions& o) { o.allow_duplicate_metrics = true; };
}
ClientOption AllowEmptyMetricName() {
  return [](ClientOptions& o) { o.allow_empty_metric_name = true; };
}
ClientOption CacheTags() {
  return [](ClientOptions& o) { o.cache_tags = true; };
}
ClientOption DiscardInvalidTag() {
  return [](ClientOptions& o) { o.discard_invalid_tag = true; };
}
ClientOption ReportInitialValue() {
  return [](ClientOptions& o) { o.report_initial_value = true; };
}
ClientOption IgnoreUnchangedCounter() {
  return [](ClientOptions& o) { o.ignore_unchanged_counter = true; };
}
// Leaving this option out keeps the expiry of the SDK configuration, which is not the same as
// passing 0: zero or less means `StartCleanup` starts no task.
ClientOption SetSeriesExpiration(std::chrono::nanoseconds d) {
  return [d](ClientOptions& o) { o.series_expiration = d; };
}

// The packer's sink: the agent writer with its retries and, when the SDK
// monitors itself, the per-packet reports.
class Client::Sink : public PacketSink {
 public:
  explicit Sink(Client& c) : c_(c) {}
  Status Write(ByteView packet) override { return c_.WritePacket(packet); }

 private:
  // A plain reference is enough: the client owns its sink, and `packers_` is declared after
  // `sink_`, so the packers that use the sink are destroyed before it.
  Client& c_;
};

Client::Client(ClientSettings settings, ClientContext ctx)
    : ctx_(std::move(ctx)), registry_(std::move(settings)), sink_(std::make_unique<Sink>(*this)) {}

// Defined here because `Sink` is an incomplete type in the header, and destroying the `unique_ptr`
// to it needs the full type.
Client::~Client() = default;

// All checks come before the client is built, so a failed call leaves no task or writer behind. An
// agent that cannot be reached is not a failure here: it is logged and the client is still
// returned.
Result<std::shared_ptr<Client>> Client::New(std::string_view prefix, const std::vector<ClientOption>& options,
                                            ClientContext ctx) {
  const GlobalConfig& cfg = ctx.config;
  ClientOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  const std::string tenant = o.tenant.value_or(cfg.DefaultTenant);
  const int interval = o.interval_s > 0 ? o.interval_s : int(cfg.DefaultInterval);
  // An empty prefix is allowed and skips the name check; the tenant is checked in every case.
  if (!prefix.empty() && !metrics_codec::IsValidName(prefix)) {
    return Fail("invalid prefix: " + metrics_codec::Printable(prefix));
  }
  if (!metrics_codec::IsValidName(tenant)) return Fail("invalid tenant: " + metrics_codec::Printable(tenant));
  for (const auto& [k, v] : o.global_tags) {
    if (!metrics_codec::IsValidName(k) || !metrics_codec::IsValidTagValue(v)) {
      return Fail("global tag (" + metrics_codec::Printable(k) + "=" + metrics_codec::Printable(v) + ") is not valid");
    }
  }

  ClientSettings s = ClientSettingsFor(cfg, std::string(prefix), tenant, interval, ctx.processors);
  s.codec_v4 = ctx.codec_v4;
  {
    // A later tag of the same key wins, a vendor tag over any; the map keeps
    // them sorted.
    std::map<std::string, std::string> tags;
    // For example, user tags env=a then env=b leave env=b; a vendor tag env=c then replaces that
    // and logs the warning.
    for (const auto& [k, v] : o.global_tags) tags[k] = v;
    for (const auto& [k, v] : ctx.vendor_tags) {
      if (tags.contains(k)) {
        log::Warn("Client: %s of Tenant: %s found a user-defined global tag in conflict with the vendor tags. It will "
                  "be overwritten by key: %s, value: %s",
                  std::string(prefix).c_str(), tenant.c_str(), k.c_str(), v.c_str());
      }
      tags[k] = v;
    }
    for (auto& [k, v] : tags) s.global_tags.push_back({k, v});
  }
  // Keys and values alternate in one flat list, so entries must be added or removed in pairs.
  s.message_properties = {"tenant", tenant, "sdk", ctx.sdk_version, "account_id", "", "project_id", ctx.project_id};
  s.allow_duplicate_metrics = o.allow_duplicate_metrics;
  s.allow_empty_metric_name = o.allow_empty_metric_name;
  s.cache_tags = o.cache_tags;
  s.discard_invalid_tag = o.discard_invalid_tag;
  s.report_initial_value = o.report_initial_value;
  s.ignore_unchanged_counter = o.ignore_unchanged_counter;
  // Written into the context before it is moved into the client, because `StartCleanup` reads the
  // expiry from there.
  if (o.series_expiration) ctx.config.ResourcesLimit.SeriesExpiration = *o.series_expiration;

  // The constructor is private, so `make_shared` cannot reach it. The shared pointer must exist
  // before any task starts, since the start methods call `shared_from_this` or `weak_from_this`.
  // After this line `ctx` is moved from and `cfg` refers into it, so the code below reads
  // `c->ctx_` and `c->settings()` instead.
  std::shared_ptr<Client> c(new Client(std::move(s), std::move(ctx)));
  const ClientSettings& set = c->settings();
  const bool default_tenant = set.tenant == c->ctx_.config.DefaultTenant;
  c->registry_.client_state()->SetTenantStatus(default_tenant ? kTenantActive : kTenantPending);
  if (auto monitor = c->ctx_.monitor) {
    // Captures the monitor and a copy of the tenant, not the client: the listener is registered
    // with the client's own state, and an owning pointer back to the client could keep it alive
    // forever.
    c->registry_.client_state()->Listen([monitor, tenant = set.tenant](std::string_view name, bool ok) {
      EmitMonitor(monitor->emit, {tenant, name}, {Incr(1, ok ? "emit.success" : "emit.fail")});
    });
  }

  // The writer: even when the agent cannot be reached now, it tries again on
  // every write.
  std::vector<std::string> addrs;
  {
    const std::string& all = c->ctx_.config.Exporting.DefaultTransport.Addrs;
    // Splits at commas and drops empty parts: "a,,b," gives "a" and "b". The last search may start
    // just past the end of the text, where `substr` still returns an empty string.
    size_t start = 0;
    for (;;) {
      const size_t comma = all.find(',', start);
      std::string a = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!a.empty()) addrs.push_back(std::move(a));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto manager = c->ctx_.pool_manager ? c->ctx_.pool_manager(set.tenant, set.interval_s) : nullptr;
  auto w = NewAgentWriter({WithConnPoolManager(manager),
                           WithNetwork(c->ctx_.config.Exporting.DefaultTransport.Network), WithAddrs(addrs)});
  if (!w.status) {
    log::Warn("metrics new writer error: %s, all metrics would be dropped", w.status.error().what().c_str());
  }
  // Set before sending can start, because `WritePacket` reads `writer_` without a lock.
  c->writer_ = std::move(w.writer);

  if (default_tenant) {
    c->StartSending();
  } else {
    // `New` returns without waiting for the configuration. The weak pointer lets a client that was
    // dropped in the meantime go away instead of being kept for the fetch.
    std::weak_ptr<Client> weak = c;
    platform::StartBackgroundTask(
        "metrics client config", [weak](std::stop_token) {
          if (auto self = weak.lock()) self->FetchConfig();
        },
        c->tasks_stop_);
  }
  c->StartCleanup();
  return c;
}

void Client::FetchConfig() {
  auto got = ctx_.config_service->GetConfig(GetTenant());
  if (!got) {
    log::Warn("Client: %s of Tenant: %s failed to fetch config: %s", prefix().c_str(), GetTenant().c_str(),
              got.error().what().c_str());
    return;
  }
  ApplyConfig(*got);
  std::weak_ptr<Client> weak = weak_from_this();
  // The listener holds the client weakly, so being registered with the configuration service does
  // not keep it alive; a change that arrives after the client is gone does nothing.
  ctx_.config_service->AddListener(GetTenant(), [weak](const MetricsConfig& c) {
    if (auto self = weak.lock()) self->ApplyConfig(c);
  });
  if (!IsTenantActive()) log::Info("Client: %s of Tenant: %s is not active", prefix().c_str(), GetTenant().c_str());
}

bool Client::IsTenantActive() const {
  return registry_.client_state()->tenant_status() == kTenantActive;
}

// Until the tenant is active, a configuration can start sending or refuse values; one without
// `IsTenantActive` changes nothing. Once it is active, only an explicit false has an effect beyond
// the log.
void Client::ApplyConfig(const MetricsConfig& config) {
  ClientState& state = *registry_.client_state();
  const int interval = settings().interval_s;
  const int min_interval = config.MinIntervalInSecond.value_or(0);
  if (state.tenant_status() != kTenantActive) {
    if (config.IsTenantActive.value_or(false)) {
      // With an interval of 5 s and a tenant minimum of 30 s, the client falls back to the SDK's
      // default interval, not to the 30 s.
      if (min_interval > interval) {
        log::Warn("The minimal flush interval of tenant %s is %d second(s).  You set an invalid interval: %d "
                  "second(s). It will reset to the default interval: %d seconds",
                  GetTenant().c_str(), min_interval, interval, int(ctx_.config.DefaultInterval));
        // Sending has not started: its packers and loop take the new
        // interval, and metrics made so far divide their rates by it.
        registry_.SetInterval(int(ctx_.config.DefaultInterval));
      }
      ActivateAndStartSending();
    } else if (config.IsTenantActive.has_value()) {
      state.SetTenantStatus(kTenantInactive);  // values are refused until it turns active
    }
    return;
  }
  log::Info("Client: %s of Tenant: %s is already started, loading new config: %s", prefix().c_str(),
            GetTenant().c_str(), ConfigText(config).c_str());
  // Only logged: the packers and the send loop took their interval when sending started, so it
  // stays as it is.
  if (min_interval > interval) {
    log::Error("The minimal flush interval of tenant %s is %d second(s). You set an invalid interval: %d second(s).",
               GetTenant().c_str(), min_interval, interval);
  }
  if (config.IsTenantActive.has_value() && !*config.IsTenantActive) {
    // The status changes before the stop, so a pass that begins after this returns at once and the
    // values still held are not sent. A pass already under way finishes its packets.
    state.SetTenantStatus(kTenantInactive);
    StopSending();
    log::Info("all metrics of Client: %s of Tenant: %s will be all discarded.", prefix().c_str(), GetTenant().c_str());
  }
}

void Client::StartSending() {
  std::lock_guard lock(task_mu_);
  StartSendingLocked();
}

void Client::ActivateAndStartSending() {
  std::lock_guard lock(task_mu_);
  if (closed_) return;
  // Done under `task_mu_`, so `Close` cannot come between the status change and the start, find
  // the tenant active and have no sending task to stop.
  registry_.client_state()->SetTenantStatus(kTenantActive);
  StartSendingLocked();
}

void Client::StartSendingLocked() {
  if (sending_started_ || closed_) return;
  sending_started_ = true;
  // Set before the task starts, not inside it: otherwise a `StopSending` that came first would see
  // false and return while the loop was still to run.
  sending_running_ = true;
  {
    std::lock_guard pack(mu_);
    // The packer is made here and not in `New` because `ApplyConfig` may have changed the interval
    // in `settings()` by now.
    packers_.push_back(std::make_unique<Packer>(settings(), *sink_));
  }
  // The member starts without a stop state, on which a stop request has no effect, so a real
  // source is needed before the task gets it.
  send_stop_ = std::stop_source();
  auto self = shared_from_this();
  platform::StartBackgroundTask(
      "metrics client sender",
      [self](std::stop_token stop) {
        RunSendLoop(
            stop, self->settings().interval_s, self->ctx_.clock, [&](Time t) { return self->SendOnce(t); },
            [&](int64_t n, Time send, Time now) {
              log::Warn("Client: %s of Tenant: %s skipped %lld intervals. send time: %s, actual time: %s",
                        self->prefix().c_str(), self->GetTenant().c_str(), (long long)n, NoticeTime(send).c_str(),
                        NoticeTime(now).c_str());
            });
        // The flag changes under the lock that `StopSending` waits with, so the wake-up cannot be
        // missed. `self` keeps the mutex and the condition variable alive until the task is done
        // with them.
        std::lock_guard lock(self->task_mu_);
        self->sending_running_ = false;
        self->task_cv_.notify_all();
      },
      send_stop_);
}

// Returns once the sending task has ended, or at once if it already has. The wait gives up
// `task_mu_` so that the task can take it to report its end. Calling this from the sending task
// itself would wait forever.
void Client::StopSending() {
  std::unique_lock lock(task_mu_);
  if (!sending_started_) return;
  send_stop_.request_stop();
  task_cv_.wait(lock, [&] { return !sending_running_; });
}

bool Client::SendOnce(Time send_time) {
  if (registry_.client_state()->tenant_status() == kTenantInactive) return false;
  // The time is taken before the lock, so waiting for a running cleanup, and a postponed cleanup
  // run below, both count toward the pass.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const auto metrics = registry_.MetricsForPacking();
  for (auto& p : packers_) p->Send(send_time, metrics);
  // Taking the flag clears it. A cleanup tick that finds the lock busy after this point sets it
  // again, for the next pass.
  if (gc_due_.exchange(false, std::memory_order_relaxed)) CleanupLocked();
  const auto took = std::chrono::steady_clock::now() - start;
  // At a 30 s interval, a pass of 24 s or more sends the signal.
  if (took >= std::chrono::duration<double>(settings().interval_s * kSlowPassShare) && writer_) {
    writer_->Signal(kSignalIncreaseConns);
  }
  if (ctx_.monitor) {
    const SdkMonitor& m = *ctx_.monitor;
    EmitMonitor(m.sender_latency, {GetTenant(), "tenant"}, {Observe(Micros(took))});
    PackStats total;
    for (auto& p : packers_) {
      total.packets += p->stats().packets;
      total.bytes += p->stats().bytes;
      total.metrics += p->stats().metrics;
      total.series += p->stats().series;
    }
    // Packer stats are running totals, so the difference from the last report is sent: totals of
    // 1000 and then 1600 bytes report 600. A pass that adds no packets reports nothing here.
    if (total.packets != reported_.packets) {
      // Rate counters: the pass's sum is what per-packet values add up to.
      EmitMonitor(m.sender, {GetTenant(), "send"},
                  {Incr(int64_t(total.bytes - reported_.bytes), "bytes"),
                   Incr(int64_t(total.metrics - reported_.metrics), "metrics"),
                   Incr(int64_t(total.series - reported_.series), "series")});
    }
    reported_ = total;
  }
  return registry_.client_state()->tenant_status() != kTenantInactive;
}

Status Client::WritePacket(ByteView packet) {
  Status last = Fail("writer is not available");
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    // The empty stop token means a stop request does not cut the delay short, so the last pass
    // before closing retries like any other.
    if (attempt > 0) platform::SleepFor(std::stop_token(), kWriteRetryDelay);
    if (!writer_) break;
    // Restarted for each attempt, so the reported latency covers only the write that succeeded,
    // without earlier failures and delays.
    const auto start = std::chrono::steady_clock::now();
    auto n = writer_->Write(packet);
    if (n) {
      if (ctx_.monitor) {
        EmitMonitor(ctx_.monitor->sender_latency, {GetTenant(), "package"},
                    {Observe(Micros(std::chrono::steady_clock::now() - start))});
      }
      return {};
    }
    last = Fail(n.error());
  }
  dropped_packets_.fetch_add(1, std::memory_order_relaxed);
  log::Error("metrics write message error: %s", last.error().what().c_str());
  if (ctx_.monitor) {
    EmitMonitor(ctx_.monitor->sender_fail, {GetTenant(), last.error().what()}, {Incr(1)});
    EmitMonitor(ctx_.monitor->sender, {GetTenant(), "drop"}, {Incr(int64_t(packet.size()), "bytes")});
  }
  return last;
}

// The period is a quarter of the expiry, but at least 300 s. An expiry of one hour gives a 900 s
// period and 4 + 1 = 5 rounds; ten minutes would give 150 s, which is raised to 300 s, and 2 + 1 =
// 3 rounds.
void Client::StartCleanup() {
  const auto expire = ctx_.config.ResourcesLimit.SeriesExpiration;
  if (expire <= std::chrono::nanoseconds(0)) return;
  auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(expire * kCleanupFraction);
  if (period < kMinCleanupPeriod) period = kMinCleanupPeriod;
  // Series idle for the whole expiry are the ones cleanup may drop.
  const uint32_t rounds = ExpireRounds(expire, period);
  gc_rounds_ = rounds;
  std::weak_ptr<Client> weak = weak_from_this();
  platform::StartPeriodicTask(
      "metrics client cleanup", period,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // This runs on the shared scheduler thread. A sending pass holds the
        // client lock while it writes to the agent, so rather than wait for
        // it the cleanup is left to that pass, which runs it when it is done.
        std::unique_lock lock(self->mu_, std::try_to_lock);
        if (!lock.owns_lock()) {
          // A flag, not a count: several ticks missed during one long pass lead to a single
          // cleanup.
          self->gc_due_.store(true, std::memory_order_relaxed);
          return;
        }
        self->CleanupLocked();
      },
      tasks_stop_);
}

void Client::CleanupLocked() {
  const bool debug = ctx_.config.DebugMode;
  const auto start = std::chrono::system_clock::now();
  if (debug) log::Info("start gc at %s", NoticeTime(start).c_str());
  (void)registry_.GC(gc_rounds_);
  if (debug) log::Info("end gc, using %s", DurationText(std::chrono::system_clock::now() - start).c_str());
}

void Client::Close() {
  {
    // The lock covers only the flag, since `StopSending` takes the same mutex and would block on
    // it. Once `closed_` is set, a second `Close` returns here and a late activation starts
    // nothing.
    std::lock_guard lock(task_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // From here values are refused: the last pass below is the last one.
  registry_.client_state()->Close();
  tasks_stop_.request_stop();
  if (IsTenantActive()) {
    StopSending();  // the sending task sends once more on its way out
    // Closed only after the sending task has ended, because its last pass still writes through it.
    if (writer_) writer_->Close();
  }
  if (ctx_.on_close) ctx_.on_close(this);
}

}  // namespace qarn::metrics_sdk
