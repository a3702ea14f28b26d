/*
 * Creates the metrics SDK, gives its clients what they need, and optionally reports on the SDK
 * itself. New wires everything in a fixed order, with self-monitoring last because it reads what
 * the earlier steps set up. Clients get a ClientContext whose callbacks reach the SDK through weak
 * pointers, so a client may outlive it. One mutex, mu_, guards the client list and the pool map,
 * and it is released before clients are built or metrics emitted. The process-wide SDK at the end
 * is built once, on first use.
 */
#include "services/metrics_sdk/sdk.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "common/quote.h"
#include "services/metrics_sdk_log/logger.h"
#include "platform/background.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/processors.h"

namespace qarn::metrics_sdk {

namespace log = metrics_sdk_log;

namespace {

// Incremented before use, so the first SDK has id 1.
std::atomic<int64_t> g_next_sdk_id{0};

// Saturates instead of wrapping: a configured 3000000000 becomes 2147483647.
int ClampInt(int64_t v) {
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Counted when the first client is made: reading the CPU list costs system
// calls that a process without clients never needs.
unsigned Processors() {
  static const unsigned n = platform::ProcessorCount();
  return n;
}

}  // namespace

SDKOption SetMetricsConfigProvider(std::vector<std::shared_ptr<MetricsConfigProvider>> providers) {
  // The captured list is copied, not moved, so one option can be applied to several SDKs.
  // Repeating the option adds providers.
  return [p = std::move(providers)](SDKOptions& o) { o.providers.insert(o.providers.end(), p.begin(), p.end()); };
}

SDKOption SetVendorTagsProvider(std::shared_ptr<VendorTagsProvider> provider) {
  // Unlike the configuration providers, a later option replaces an earlier one.
  return [p = std::move(provider)](SDKOptions& o) { o.vendor_tags = p; };
}

std::string GoSyntaxStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    // The separator goes before every entry but the first, so an empty map gives
    // map[string]string{} and two entries give {"a":"1", "b":"2"}.
    if (!first) out += ", ";
    first = false;
    AppendQuotedText(out, k);
    out += ':';
    AppendQuotedText(out, v);
  }
  out += '}';
  return out;
}

SDK::SDK(GlobalConfig config)
    : id_(++g_next_sdk_id),
      config_(std::move(config)),
      config_service_(std::make_shared<ConfigProviderManager>()) {}

std::shared_ptr<SDK> SDK::New(GlobalConfig config, const std::vector<SDKOption>& options) {
  // The private constructor rules out make_shared. The object must be owned by a shared_ptr from
  // here on, because Context and StartMonitor call weak_from_this.
  std::shared_ptr<SDK> sdk(new SDK(std::move(config)));
  const LoggingConfig& l = sdk->config_.Logging;
  log::Setup(l.LogLevel, l.PolishStyle, l.FilePath);
  sdk->config_service_->StartRefresher(sdk->stop_);
  SDKOptions o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  sdk->config_service_->AddProviders(std::move(o.providers));
  // Set before StartMonitor, whose client takes its tags through Context. PrintStatus also relies
  // on this pointer not being null.
  sdk->vendor_tags_ = o.vendor_tags ? std::move(o.vendor_tags) : std::make_shared<NoVendorTags>();
  if (sdk->config_.SelfMonitor.Enabled) sdk->StartMonitor();
  return sdk;
}

SDK::~SDK() {
  // The status task holds the SDK only while a pass runs, so this destructor can run on that
  // task's thread if the pass dropped the last reference.
  stop_.request_stop();
  if (monitor_ && monitor_->client) monitor_->client->Close();
  log::Debug("sdk with id: %lld is cleaned", (long long)id_);
}

ClientContext SDK::Context(bool for_monitor) {
  ClientContext ctx;
  ctx.config = config_;
  ctx.config_service = config_service_;
  // A strong pointer here would form a cycle: the SDK owns its clients, and they would own the
  // SDK.
  std::weak_ptr<SDK> weak = weak_from_this();
  ctx.pool_manager = [weak](const std::string& tenant, int interval_s) -> std::shared_ptr<ConnPoolManagerInterface> {
    auto self = weak.lock();
    // Null once the SDK is gone; users of the context must expect that.
    return self ? self->PoolManager(tenant, interval_s) : nullptr;
  };
  if (!for_monitor) {
    // Takes mu_, which is not recursive, so this callback must not run on a thread that already
    // holds it. With RemoveClosedClients off, closed clients stay listed and still count in
    // ClientCount.
    ctx.on_close = [weak](const Client* c) {
      auto self = weak.lock();
      if (!self || !self->config_.RemoveClosedClients) return;
      std::lock_guard lock(self->mu_);
      std::erase_if(self->clients_, [c](const std::shared_ptr<Client>& x) { return x.get() == c; });
    };
    // Set for ordinary clients only, so the monitoring client does not report about itself.
    ctx.monitor = monitor_;
  }
  ctx.sdk_version = version_;
  if (vendor_tags_) {
    ctx.vendor_tags = vendor_tags_->VendorTags();
    if (auto it = ctx.vendor_tags.find("_primary_psm"); it != ctx.vendor_tags.end()) ctx.project_id = it->second;
  }
  ctx.codec_v4 = true;
  ctx.is_monitor_client = for_monitor;
  ctx.processors = Processors();
  return ctx;
}

std::shared_ptr<ConnPoolManagerInterface> SDK::PoolManager(const std::string& tenant, int interval_s) {
  std::lock_guard lock(mu_);
  // The lookup inserts a null entry for a new tenant, and the same lock covers filling it, so
  // concurrent callers share one manager.
  auto& m = pools_[tenant];
  if (!m) {
    const ConnPoolingConfig& c = config_.ConnPooling;
    ConnPoolSettings s;
    s.max_cap = ClampInt(c.MaxCap);
    s.max_idle = ClampInt(c.MaxIdle);
    s.initial_cap = ClampInt(c.InitialCap);
    // A positive configured interval wins over the caller's. Otherwise the first caller decides
    // for the tenant: after a call with 30, a later call with 10 gets the manager that adjusts
    // every 30 seconds.
    s.adjust_interval = std::chrono::seconds(c.Adjust.IntervalSec > 0 ? c.Adjust.IntervalSec : interval_s);
    s.adjust_threshold = ClampInt(c.Adjust.Threshold);
    s.adjust_step = c.Adjust.Step;
    m = ConnPoolManager::New(std::move(s), stop_);
  }
  return m;
}

Result<std::shared_ptr<Client>> SDK::NewClient(std::string_view prefix, const std::vector<ClientOption>& options) {
  // Made before mu_ is taken, because the context's pool_manager callback locks mu_ too and would
  // deadlock under it.
  auto c = Client::New(prefix, options, Context(false));
  if (!c) return c;
  std::lock_guard lock(mu_);
  clients_.push_back(*c);
  return c;
}

size_t SDK::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void SDK::PrintStatus() {
  log::Info("sdk has %zu clients. vendor tags: %s", ClientCount(), GoSyntaxStringMap(vendor_tags_->VendorTags()).c_str());
}

// Must run after the shared_ptr exists and vendor_tags_ is set. The monitoring client is not added
// to clients_, so neither ClientCount nor ReportStatus includes it.
void SDK::StartMonitor() {
  std::vector<std::pair<std::string, std::string>> tags = {
      {"component", "vorlktsd"},
      {"language", "go"},
      {"client_id", std::to_string(id_)},
      {"pid", std::to_string(platform::CurrentProcessId())},
  };
  for (const auto& [k, v] : config_.SelfMonitor.GlobalTags) tags.emplace_back(k, v);
  auto client = Client::New("inf.apm.ingress",
                            {SetTenant("inf.metrics"), SetTimeInterval(30), AllowDuplicateMetrics(), DiscardInvalidTag(),
                             SetSeriesExpiration(std::chrono::nanoseconds(0)), IgnoreUnchangedCounter(),
                             ReportInitialValue(), SetGlobalTags(std::move(tags))},
                            Context(true));
  // Monitoring is optional: on failure monitor_ stays null, no status task is scheduled, and New
  // still returns a working SDK.
  if (!client) {
    log::Error("failed to create self-monitor metrics client");
    return;
  }
  auto m = std::make_shared<SdkMonitor>();
  m->client = *client;
  // A metric that cannot be made only logs a warning, and the remaining ones are still tried.
  auto make = [&](Metric& out, const char* name, std::vector<std::string> tag_names,
                  std::vector<MetricOption> ops = {}) {
    auto [metric, status] = m->client->NewMetricWithOps(name, std::move(tag_names), ops);
    if (!status) log::Warn("new sdk monitor metric %s failed: %s", name, status.error().what().c_str());
    out = std::move(metric);
  };
  make(m->version, "version", {"sdk_version"});
  make(m->emit, "metric", {"tenant", "metric_name"},
       {DefineField("emit.success", Kind::kRateCounter), DefineField("emit.fail", Kind::kRateCounter),
        DefineField("cache.series", Kind::kStore), DefineField("cache.mem", Kind::kStore)});
  make(m->sender, "sender", {"tenant", "cause"},
       {DefineField("bytes", Kind::kRateCounter), DefineField("metrics", Kind::kRateCounter),
        DefineField("series", Kind::kRateCounter)});
  make(m->sender_latency, "sender.latency", {"tenant", "name"}, {SetCompactTimer()});
  make(m->sender_fail, "sender.fail", {"tenant", "status"});
  // Assigned before the task is scheduled, so the task never sees the pointer change.
  monitor_ = std::move(m);

  // A strong pointer in the task would keep the SDK alive, and its destructor, which requests the
  // stop, would never run.
  std::weak_ptr<SDK> weak = weak_from_this();
  platform::StartPeriodicTask(
      "metrics sdk status", kStatusPeriod,
      [weak] {
        if (auto self = weak.lock()) self->ReportStatus();
      },
      stop_);
}

void SDK::ReportStatus() {
  if (!monitor_) return;
  EmitMonitor(monitor_->version, {version_}, {Store(1)});
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    // The copies keep the clients alive during the pass, and emitting happens without mu_, so
    // creating or closing clients is not held up.
    clients = clients_;
  }
  for (const auto& c : clients) {
    // Sums over the metrics that share a name (duplicates are allowed).
    std::map<std::string, std::pair<uint64_t, uint64_t>> by_name;
    for (const auto& m : c->Metrics()) {
      // Two metrics of one name with 3 and 4 cached series are reported once, as 7.
      auto& [series, mem] = by_name[m->core().name];
      series += m->cache_series.load();
      mem += m->cache_mem.load();
    }
    for (const auto& [name, v] : by_name) {
      EmitMonitor(monitor_->emit, {c->GetTenant(), name},
           {Store(int64_t(v.first), "cache.series"), Store(int64_t(v.second), "cache.mem")});
    }
  }
}

namespace {

std::mutex g_process_mu;
// Unset keeps the addresses from the environment, while an empty string that was set still
// replaces them.
std::optional<std::string> g_process_addrs;  // guarded by g_process_mu

}  // namespace

// Read once, while the process SDK is being created; a later call changes nothing.
void SetProcessAgentAddrs(std::string addrs) {
  std::lock_guard lock(g_process_mu);
  g_process_addrs = std::move(addrs);
}

SDK& StartProcessSDK() {
  // Kept for the life of the process and never destroyed: the worker ends
  // with _exit while the SDK's tasks may still run.
  static std::shared_ptr<SDK>* const holder = [] {
    // Runs inside the initialiser of a static, so concurrent first callers wait for one SDK and
    // all get the same one.
    GlobalConfig cfg = LoadGlobalConfig(platform::GetEnv);
    {
      std::lock_guard lock(g_process_mu);
      if (g_process_addrs) cfg.Exporting.DefaultTransport.Addrs = *g_process_addrs;
    }
    return new std::shared_ptr<SDK>(
        SDK::New(std::move(cfg), {SetMetricsConfigProvider({std::make_shared<AcceptAllConfigProvider>()})}));
  }();
  return **holder;
}

}  // namespace qarn::metrics_sdk
