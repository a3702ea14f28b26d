// The SDK's configuration, read once from the environment, and the rules on
// reporting intervals that clients follow.
//
// The environment is read through a lookup function, so tests and the fuzz
// target pass a table instead of touching the process environment. A value
// that does not parse makes the whole configuration fall back to its
// defaults, with one notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "services/metrics_sdk/metric.h"

namespace qarn::metrics_sdk {

struct SelfMonitorConfig {
  bool Enabled = false;                          // METRICS_ENABLE_MONITOR
  std::map<std::string, std::string> GlobalTags;  // not read from the environment
  bool operator==(const SelfMonitorConfig&) const = default;
};

struct ResourcesLimitConfig {
  std::chrono::nanoseconds SeriesExpiration = std::chrono::hours(24);  // METRICS_SERIES_EXPIRATION
  int64_t CollectorShardCount = 0;     // METRICS_COLLECTOR_SHARD_COUNT; below 1: processors
  int64_t MaxBatchSize = 131072;       // METRICS_MAX_BATCH_SIZE
  int64_t MaxMetricsPerClient = 1024;  // METRICS_MAX_METRICS_PER_CLIENT
  int64_t MaxFieldsPerMetric = 1024;   // METRICS_MAX_FIELDS_PER_METRIC
  bool operator==(const ResourcesLimitConfig&) const = default;
};

struct LoggingConfig {
  std::string LogLevel = "info";  // METRICS_LOG_LEVEL
  bool PolishStyle = false;       // METRICS_LOG_DETAIL
  std::string FilePath;           // METRICS_LOG_FILE
  bool operator==(const LoggingConfig&) const = default;
};

struct TransportConfig {
  std::string Addrs = "/opt/tmp/sock/metric_seqpacket.sock";  // METRICS_EXPORT_TRANSPORT_ADDR, comma-separated
  std::string Network = "unixpacket";                          // METRICS_EXPORT_TRANSPORT_NETWORK
  bool operator==(const TransportConfig&) const = default;
};

struct ExportingConfig {
  TransportConfig DefaultTransport;
  bool operator==(const ExportingConfig&) const = default;
};

struct PoolAdjustConfig {
  int64_t IntervalSec = 5;  // METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL; 0 or less: the client's interval
  int64_t Threshold = 10;   // METRICS_EXPORT_TRANSPORT_POOL_ADJUST_THRESHOLD; negative: never adjust
  double Step = 0.1;        // METRICS_EXPORT_TRANSPORT_POOL_ADJUST_STEP
  bool operator==(const PoolAdjustConfig&) const = default;
};

struct ConnPoolingConfig {
  int64_t MaxCap = -1;      // METRICS_EXPORT_TRANSPORT_POOL_MAXCAP
  int64_t MaxIdle = 1024;   // METRICS_EXPORT_TRANSPORT_POOL_MAXIDLE
  int64_t InitialCap = 1;   // METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP
  PoolAdjustConfig Adjust;
  bool operator==(const ConnPoolingConfig&) const = default;
};

struct GlobalConfig {
  bool DebugMode = false;  // DEBUG_BASEKIT_METRICS
  SelfMonitorConfig SelfMonitor;
  ResourcesLimitConfig ResourcesLimit;
  LoggingConfig Logging;
  ExportingConfig Exporting;
  ConnPoolingConfig ConnPooling;
  std::string DefaultTenant = "default";  // METRICS_DEFAULT_TENANT
  int64_t DefaultInterval = 30;           // METRICS_DEFAULT_INTERVAL_IN_SECOND
  bool RemoveClosedClients = true;        // METRICS_CLEAN_CLIENT

  bool operator==(const GlobalConfig&) const = default;
};

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Receives each configuration notice (one line, no newline).
using NoticeFn = std::function<void(std::string_view)>;

// A time-stamped line on standard error ("2026/01/02 15:04:05 text").
void StandardLogNotice(std::string_view text);

// Parses every variable; returns the first failure.
Result<GlobalConfig> ParseGlobalConfig(const EnvLookup& env);
// Bounds of the pool settings: connections opened when a pool is made (each
// is a descriptor, and writers open more on demand), and the seconds between
// pool checks.
inline constexpr int64_t kMaxInitialConns = 64;
inline constexpr int64_t kMaxAdjustIntervalSec = 86400;

// ParseGlobalConfig with the fallbacks: a parse failure keeps every default
// ("failed to parse config from env: %v"), an interval other than 30, 60,
// 300, 600 or 900 becomes 30 ("set an invalid time interval: %d, reset to %d."),
// and an initial pool size outside 0 to kMaxInitialConns or an adjust
// interval above kMaxAdjustIntervalSec takes the nearest bound ("set an
// invalid NAME: %d, reset to %d.").
GlobalConfig LoadGlobalConfig(const EnvLookup& env, const NoticeFn& notice = StandardLogNotice);

// Go-style duration text: "24h", "1h30m", "1.5s", "300ms", "-2m", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// DurationText is the duration text that ParseDuration reads: "0s",
// "850ns", "1.5µs", "12.3ms", "2.25s", "1h2m3s" (fractions without trailing
// zeros, as notices print durations).
std::string DurationText(std::chrono::nanoseconds d);
// NoticeTime is a point in time as the SDK's notices print it: local time,
// "2024-05-06 07:08:09.010".
std::string NoticeTime(std::chrono::system_clock::time_point t);

// Reporting intervals.
inline constexpr int kFallbackInterval = 30;
bool IsValidDefaultInterval(int64_t seconds);  // 30, 60, 300, 600, 900
bool IsValidClientInterval(int64_t seconds);   // 1, 5, 15, 30, 60, 300, 600, 900
// A client's SetTimeInterval: a supported value replaces `current`; any other
// leaves it and writes "invalid interval %ds, reset to default 30s,
// supported intervals are %v." at error level.
int SetTimeInterval(int current, int64_t requested);
// The first send time: the next instant whose Unix time is a multiple of the
// interval, `now` itself when it is one.
std::chrono::system_clock::time_point FirstSendTime(std::chrono::system_clock::time_point now, int interval_s);
// The next aligned instant strictly after `now`.
std::chrono::system_clock::time_point NextAlignedAfter(std::chrono::system_clock::time_point now, int interval_s);
// Whole intervals between a late send time and now (0 when now is not after it).
int64_t SkippedIntervals(std::chrono::system_clock::time_point send, std::chrono::system_clock::time_point now,
                         int interval_s);

// The largest shard count honoured; more shards only cost memory.
inline constexpr int64_t kMaxShardCount = 4096;

// The client settings that follow from the configuration: message size
// limit (131071 when MaxBatchSize is below 1), shard count (the processors
// when below 1), per-shard series limit, metric limit; for the default
// tenant the interval is raised to DefaultInterval.
ClientSettings ClientSettingsFor(const GlobalConfig& cfg, std::string prefix, std::string tenant, int interval_s,
                                 unsigned processors);

}  // namespace qarn::metrics_sdk
