// A metrics client: the metrics of one name prefix and tenant, packed once
// per reporting interval (aligned to the wall clock) and written to the local
// agent through the tenant's connection pool.
//
// Clients are made by an SDK (sdk.h) and shared: the sending task holds its
// client until Close, so a client that is never closed lives as long as the
// process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk/agent_writer.h"
#include "services/metrics_sdk/config.h"
#include "services/metrics_sdk/config_provider.h"
#include "services/metrics_sdk/metric.h"
#include "services/metrics_sdk/packer.h"
#include "services/metrics_sdk/send_loop.h"

namespace qarn::metrics_sdk {

// What a client's options may change.
struct ClientOptions {
  std::optional<std::string> tenant;
  int interval_s = 0;  // 0: the SDK's default interval
  std::vector<std::pair<std::string, std::string>> global_tags;  // in the order given
  bool allow_duplicate_metrics = false;
  bool allow_empty_metric_name = false;
  bool cache_tags = false;
  bool discard_invalid_tag = false;
  bool report_initial_value = false;
  bool ignore_unchanged_counter = false;
  std::optional<std::chrono::nanoseconds> series_expiration;  // 0: series never expire
};
using ClientOption = std::function<void(ClientOptions&)>;

ClientOption SetTenant(std::string tenant);
// Accepted: 1, 5, 15, 30, 60, 300, 600, 900 seconds; any other value keeps
// the interval and writes an error notice.
ClientOption SetTimeInterval(int64_t seconds);
// Tags written with every value of the client; a later key replaces an
// earlier one.
ClientOption SetGlobalTags(std::vector<std::pair<std::string, std::string>> tags);
ClientOption AllowDuplicateMetrics();
ClientOption AllowEmptyMetricName();
ClientOption CacheTags();
ClientOption DiscardInvalidTag();
ClientOption ReportInitialValue();
ClientOption IgnoreUnchangedCounter();
ClientOption SetSeriesExpiration(std::chrono::nanoseconds d);

class Client;
struct SdkMonitor;

// What a client needs from the SDK that made it.
struct ClientContext {
  GlobalConfig config;
  std::shared_ptr<ConfigProviderManager> config_service;
  // The connection-pool manager of a tenant; made on first use.
  std::function<std::shared_ptr<ConnPoolManagerInterface>(const std::string& tenant, int interval_s)> pool_manager;
  // Called once when the client closes (the SDK forgets it).
  std::function<void(const Client*)> on_close;
  // Self-monitoring of ordinary clients; null when monitoring is off or for
  // the monitoring client itself.
  std::shared_ptr<SdkMonitor> monitor;
  std::string sdk_version = "unknown";
  // The vendor tags (none in this process): they join every client's global
  // tags and win over a user tag of the same key. "_primary_psm" is also the
  // messages' project.
  std::map<std::string, std::string> vendor_tags;
  std::string project_id;
  bool codec_v4 = true;
  bool is_monitor_client = false;
  unsigned processors = 1;
  SendLoopDeps clock = SystemSendLoopDeps();
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Checks the prefix, tenant and global tags, makes the writer and starts
  // the client's tasks (sending at once for the default tenant, after the
  // tenant's configuration otherwise).
  static Result<std::shared_ptr<Client>> New(std::string_view prefix, const std::vector<ClientOption>& options,
                                             ClientContext ctx);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::pair<Metric, Status> NewMetric(std::string_view name, std::vector<std::string> tag_names) {
    return registry_.NewMetric(name, std::move(tag_names));
  }
  std::pair<Metric, Status> NewMetricWithOps(std::string_view name, std::vector<std::string> tag_names,
                                             const std::vector<MetricOption>& options) {
    return registry_.NewMetricWithOps(name, std::move(tag_names), options);
  }

  // Stops sending after one last pass, closes the writer; once.
  void Close();
  void Flush() {}
  const std::string& GetTenant() const { return settings().tenant; }
  bool IsTenantActive() const;
  ConfigProviderManager& GetConfigService() const { return *ctx_.config_service; }

  const std::string& prefix() const { return settings().prefix; }
  const ClientSettings& settings() const { return registry_.settings(); }
  // The open metrics (for the SDK's status report).
  std::vector<std::shared_ptr<MetricImpl>> Metrics() const { return registry_.Metrics(); }

  // Packets dropped after every write attempt failed.
  uint64_t DroppedPackets() const { return dropped_packets_.load(std::memory_order_relaxed); }

  // One sending pass for `send_time`; false once the tenant is inactive.
  bool SendOnce(Time send_time);
  // A changed tenant configuration (from the configuration service).
  void ApplyConfig(const MetricsConfig& config);

 private:
  class Sink;
  Client(ClientSettings settings, ClientContext ctx);
  void StartSending();
  // The tenant turns active and sending starts, as one step against Close:
  // a client closed first stays as it was, and one closed after has a
  // sending task to send its last pass.
  void ActivateAndStartSending();
  void StartSendingLocked();  // the caller holds task_mu_
  void StopSending();
  void StartCleanup();
  // One cleanup of every metric; the caller holds mu_.
  void CleanupLocked();
  void FetchConfig();
  Status WritePacket(ByteView packet);

  ClientContext ctx_;
  MetricRegistry registry_;
  std::shared_ptr<ClientState> state_;
  std::unique_ptr<AgentWriter> writer_;
  std::unique_ptr<Sink> sink_;

  std::mutex mu_;  // the client lock: packing and the packers
  std::vector<std::unique_ptr<Packer>> packers_;  // guarded by mu_
  PackStats reported_;                            // guarded by mu_
  uint32_t gc_rounds_ = 1;                        // fixed before the cleanup task starts
  std::atomic<bool> gc_due_{false};               // a cleanup tick found mu_ busy
  std::atomic<uint64_t> dropped_packets_{0};

  std::mutex task_mu_;  // sending-task and closing state
  std::condition_variable task_cv_;
  bool sending_started_ = false;  // guarded by task_mu_
  bool sending_running_ = false;  // guarded by task_mu_
  bool closed_ = false;           // guarded by task_mu_
  std::stop_source send_stop_{std::nostopstate};  // guarded by task_mu_
  std::stop_source tasks_stop_;  // cleanup and configuration tasks
};

// Self-monitoring metrics, shared by the SDK and its ordinary clients.
struct SdkMonitor {
  std::shared_ptr<Client> client;
  Metric version;
  Metric emit;
  Metric sender;
  Metric sender_latency;
  Metric sender_fail;
};

// Emits one self-monitoring value into `m`; a failure is written as a
// warning, never handed to the code that was being monitored.
void EmitMonitor(const Metric& m, std::initializer_list<std::string_view> tags, std::initializer_list<Value> values);

}  // namespace qarn::metrics_sdk
