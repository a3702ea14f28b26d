// The configuration read from the environment, its fallbacks, and the
// interval rules.
#include "services/metrics_sdk/config.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/metrics_sdk_log/logger.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function refers to env, so the map must live as long as the function is used. A
// missing name gives nullopt while a name set to nothing gives an empty string, which leaves it to
// the loader to treat both alike.
EnvLookup Lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    // The map's transparent comparator lets a string_view be looked up without building a string
    // first.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Loaded {
  GlobalConfig cfg;
  std::vector<std::string> notices;
};

// Collects the notices beside the configuration, so that a test can check both the value chosen
// and what was said about it. Each notice is copied into a string because the callback gets only a
// view.
Loaded Load(const Env& env) {
  Loaded out;
  out.cfg = LoadGlobalConfig(Lookup(env), [&](std::string_view n) { out.notices.emplace_back(n); });
  return out;
}

TEST(GlobalConfig, DefaultsWithAnEmptyEnvironment) {
  auto l = Load({});
  EXPECT_TRUE(l.notices.empty());
  const GlobalConfig& c = l.cfg;
  EXPECT_FALSE(c.DebugMode);
  EXPECT_FALSE(c.SelfMonitor.Enabled);
  EXPECT_TRUE(c.SelfMonitor.GlobalTags.empty());
  EXPECT_EQ(c.ResourcesLimit.SeriesExpiration, 24h);
  EXPECT_EQ(c.ResourcesLimit.CollectorShardCount, 0);
  EXPECT_EQ(c.ResourcesLimit.MaxBatchSize, 131072);
  EXPECT_EQ(c.ResourcesLimit.MaxMetricsPerClient, 1024);
  EXPECT_EQ(c.ResourcesLimit.MaxFieldsPerMetric, 1024);
  EXPECT_EQ(c.Logging.LogLevel, "info");
  EXPECT_FALSE(c.Logging.PolishStyle);
  EXPECT_EQ(c.Logging.FilePath, "");
  EXPECT_EQ(c.Exporting.DefaultTransport.Addrs, "/opt/tmp/sock/metric_seqpacket.sock");
  EXPECT_EQ(c.Exporting.DefaultTransport.Network, "unixpacket");
  EXPECT_EQ(c.ConnPooling.MaxCap, -1);
  EXPECT_EQ(c.ConnPooling.MaxIdle, 1024);
  EXPECT_EQ(c.ConnPooling.InitialCap, 1);
  EXPECT_EQ(c.ConnPooling.Adjust.IntervalSec, 5);
  EXPECT_EQ(c.ConnPooling.Adjust.Threshold, 10);
  EXPECT_EQ(c.ConnPooling.Adjust.Step, 0.1);
  EXPECT_EQ(c.DefaultTenant, "default");
  EXPECT_EQ(c.DefaultInterval, 30);
  EXPECT_TRUE(c.RemoveClosedClients);
}

// Each variable gets a value that differs from its default, so one that is not read shows up as a
// failed comparison. The booleans also cover several accepted spellings: true, 1, T and False.
TEST(GlobalConfig, EveryVariableIsRead) {
  auto l = Load({{"DEBUG_BASEKIT_METRICS", "true"},
                 {"METRICS_ENABLE_MONITOR", "1"},
                 {"METRICS_SERIES_EXPIRATION", "1h30m"},
                 {"METRICS_COLLECTOR_SHARD_COUNT", "8"},
                 {"METRICS_MAX_BATCH_SIZE", "65536"},
                 {"METRICS_MAX_METRICS_PER_CLIENT", "10"},
                 {"METRICS_MAX_FIELDS_PER_METRIC", "20"},
                 {"METRICS_LOG_LEVEL", "debug"},
                 {"METRICS_LOG_DETAIL", "T"},
                 {"METRICS_LOG_FILE", "/tmp/x.log"},
                 {"METRICS_EXPORT_TRANSPORT_ADDR", "/a.sock,/b.sock"},
                 {"METRICS_EXPORT_TRANSPORT_NETWORK", "unixgram"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_MAXCAP", "16"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_MAXIDLE", "4"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", "2"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL", "-1"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_THRESHOLD", "3"},
                 {"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_STEP", "2.5"},
                 {"METRICS_DEFAULT_TENANT", "t1"},
                 {"METRICS_DEFAULT_INTERVAL_IN_SECOND", "900"},
                 {"METRICS_CLEAN_CLIENT", "False"}});
  EXPECT_TRUE(l.notices.empty());
  const GlobalConfig& c = l.cfg;
  EXPECT_TRUE(c.DebugMode);
  EXPECT_TRUE(c.SelfMonitor.Enabled);
  EXPECT_EQ(c.ResourcesLimit.SeriesExpiration, 90min);
  EXPECT_EQ(c.ResourcesLimit.CollectorShardCount, 8);
  EXPECT_EQ(c.ResourcesLimit.MaxBatchSize, 65536);
  EXPECT_EQ(c.ResourcesLimit.MaxMetricsPerClient, 10);
  EXPECT_EQ(c.ResourcesLimit.MaxFieldsPerMetric, 20);
  EXPECT_EQ(c.Logging.LogLevel, "debug");
  EXPECT_TRUE(c.Logging.PolishStyle);
  EXPECT_EQ(c.Logging.FilePath, "/tmp/x.log");
  EXPECT_EQ(c.Exporting.DefaultTransport.Addrs, "/a.sock,/b.sock");
  EXPECT_EQ(c.Exporting.DefaultTransport.Network, "unixgram");
  EXPECT_EQ(c.ConnPooling.MaxCap, 16);
  EXPECT_EQ(c.ConnPooling.MaxIdle, 4);
  EXPECT_EQ(c.ConnPooling.InitialCap, 2);
  EXPECT_EQ(c.ConnPooling.Adjust.IntervalSec, -1);
  EXPECT_EQ(c.ConnPooling.Adjust.Threshold, 3);
  EXPECT_EQ(c.ConnPooling.Adjust.Step, 2.5);
  EXPECT_EQ(c.DefaultTenant, "t1");
  EXPECT_EQ(c.DefaultInterval, 900);
  EXPECT_FALSE(c.RemoveClosedClients);
}

// There are two kinds of fallback. An unsupported interval resets only that field, while a value
// that does not parse discards the whole environment. So 600 beside a batch size of "12kb" still
// ends as 30. The default interval is also held to a stricter rule than SetTimeInterval: 15 is
// refused here but accepted there.
TEST(GlobalConfig, FallbacksAndNotices) {
  struct Case {
    Env env;
    int64_t interval;
    std::vector<std::string> notices;
  } cases[] = {
      {{{"METRICS_DEFAULT_INTERVAL_IN_SECOND", "45"}}, 30, {"set an invalid time interval: 45, reset to 30."}},
      {{{"METRICS_DEFAULT_INTERVAL_IN_SECOND", "15"}}, 30, {"set an invalid time interval: 15, reset to 30."}},
      {{{"METRICS_DEFAULT_INTERVAL_IN_SECOND", "60"}}, 60, {}},
      // Empty is the same as unset.
      {{{"METRICS_DEFAULT_INTERVAL_IN_SECOND", ""}}, 30, {}},
      // One bad value: every default is kept, even the good values.
      {{{"METRICS_DEFAULT_INTERVAL_IN_SECOND", "600"}, {"METRICS_MAX_BATCH_SIZE", "12kb"}},
       30,
       {"failed to parse config from env: invalid value \"12kb\" of METRICS_MAX_BATCH_SIZE: not an integer"}},
      {{{"METRICS_ENABLE_MONITOR", "yes"}},
       30,
       {"failed to parse config from env: invalid value \"yes\" of METRICS_ENABLE_MONITOR: not a boolean"}},
      {{{"METRICS_SERIES_EXPIRATION", "24"}},
       30,
       {"failed to parse config from env: invalid value \"24\" of METRICS_SERIES_EXPIRATION: time: missing unit in "
        "duration \"24\""}},
      {{{"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_STEP", "0.x"}},
       30,
       {"failed to parse config from env: invalid value \"0.x\" of METRICS_EXPORT_TRANSPORT_POOL_ADJUST_STEP: not a "
        "number"}},
  };
  for (const auto& c : cases) {
    auto l = Load(c.env);
    EXPECT_EQ(l.cfg.DefaultInterval, c.interval);
    EXPECT_EQ(l.notices, c.notices);
    // Only a parse failure promises an untouched default configuration. The check for an empty
    // list must come first, since the next condition reads element 0.
    if (!c.notices.empty() && c.notices[0].starts_with("failed")) {
      EXPECT_EQ(l.cfg, GlobalConfig{});
    }
  }
}

// Out-of-range numbers are clamped one by one with a notice, unlike text that does not parse. The
// initial capacity is held between 0 and 64: -3 becomes 0 and 1000000 becomes 64. In that last
// case the idle limit is set higher still, so the 64 cannot have come from it.
TEST(GlobalConfig, NumbersThatWouldHangOrExhaustTakeTheNearestSoundValue) {
  struct Case {
    Env env;
    int64_t initial_cap;
    // The upper bound of 86400 seconds is one day. Negative values pass through unchanged, as -1
    // shows.
    int64_t adjust_interval;
    std::vector<std::string> notices;
  } cases[] = {
      {{{"METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", "0"}}, 0, 5, {}},
      {{{"METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", "64"}}, 64, 5, {}},
      {{{"METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", "-3"}},
       0,
       5,
       {"set an invalid METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP: -3, reset to 0."}},
      // Each would be a descriptor opened before the first write.
      {{{"METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", "1000000"}, {"METRICS_EXPORT_TRANSPORT_POOL_MAXIDLE", "2000000"}},
       64,
       5,
       {"set an invalid METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP: 1000000, reset to 64."}},
      // 0 or less means the client's interval; a huge count of seconds would
      // overflow the timer.
      {{{"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL", "-1"}}, 1, -1, {}},
      {{{"METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL", "9223372036854775807"}},
       1,
       86400,
       {"set an invalid METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL: 9223372036854775807, reset to 86400."}},
  };
  for (const auto& c : cases) {
    auto l = Load(c.env);
    // The label is the value of the first variable in key order, which for the case with two
    // variables is the initial capacity.
    EXPECT_EQ(l.cfg.ConnPooling.InitialCap, c.initial_cap) << c.env.begin()->second;
    EXPECT_EQ(l.cfg.ConnPooling.Adjust.IntervalSec, c.adjust_interval) << c.env.begin()->second;
    EXPECT_EQ(l.notices, c.notices);
  }
}

// A missing unit is allowed for "0" but not for "1", and a number needs a digit on at least one
// side of the point, so "1.s" parses and ".s" does not. The range is that of a signed 64-bit count
// of nanoseconds, a little over 2562047 hours: that many whole hours fit, while 3000000h is
// refused and does not wrap.
TEST(GlobalConfig, Durations) {
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"24h", 24h},          {"0", 0ns},           {"1.5h", 90min},     {"300ms", 300ms},  {"1h2m3s", 3723s},
      {"-2m", -2min},        {"+5s", 5s},          {"1us", 1us},        {"1\xC2\xB5s", 1us}, {".5s", 500ms},
      {"2562047h", 2562047h}, {"", std::nullopt},  {"h", std::nullopt}, {"1", std::nullopt}, {"1d", std::nullopt},
      {"1.s", 1s},           {".s", std::nullopt}, {"3000000h", std::nullopt}, {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      // The assertion ends the test here on a failure, so the next line never reads a result that
      // holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().what();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Below one second the text uses a single unit with a fraction, as in 12.3ms. From one second up
// it is split into hours, minutes and seconds, and the smaller units are kept even when zero, so a
// day reads 24h0m0s. The minimum is the hard case in both directions, because its positive
// counterpart does not fit in the type.
TEST(GlobalConfig, DurationTextsReadBackAsTheSameDuration) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {850ns, "850ns"},         {1us, "1\xC2\xB5s"},       {1500ns, "1.5\xC2\xB5s"},
      {12300us, "12.3ms"},   {2250ms, "2.25s"},        {3723s, "1h2m3s"},         {24h, "24h0m0s"},
      {90s, "1m30s"},        {-2min, "-2m0s"},         {3600001ms, "1h0m0.001s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.text);
    // Parsing the produced text must give back the exact count of nanoseconds, so neither
    // direction may round.
    auto back = ParseDuration(DurationText(c.d));
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

TEST(GlobalConfig, NoticeTimesAreLocalDateAndTimeWithMilliseconds) {
  const auto t = std::chrono::system_clock::time_point(1714979289010ms);
  const std::string text = NoticeTime(t);
  // The length is asserted first because the loop uses the same index on the 23-character pattern
  // below.
  ASSERT_EQ(text.size(), 23u) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the shape is compared, a digit for each 0 and the same character elsewhere, because the
    // date and hour depend on the time zone of the machine.
    const char want = "0000-00-00 00:00:00.000"[i];
    if (want == '0') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], want) << text;
    }
  }
  EXPECT_EQ(text.substr(16), ":09.010");  // zones are whole minutes apart
}

TEST(Intervals, SetTimeIntervalAcceptsOnlySupportedValues) {
  std::vector<std::string> errors;
  // The error sink keeps a reference to the local vector, so the stderr sinks must be put back
  // before the vector goes out of scope.
  metrics_sdk_log::SetPlainSinks([](std::string_view) {}, [&](std::string_view l) { errors.emplace_back(l); });
  for (int ok : {1, 5, 15, 30, 60, 300, 600, 900}) EXPECT_EQ(SetTimeInterval(60, ok), ok);
  EXPECT_TRUE(errors.empty());
  // A refused value returns the first argument, here 60, and logs one error. An accepted value
  // replaces it silently, as the loop above checks.
  EXPECT_EQ(SetTimeInterval(60, 7), 60);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("invalid interval 7s, reset to default 30s, supported intervals are [1 5 15 30 60 300 600 900]."),
            std::string::npos)
      << errors[0];
  metrics_sdk_log::SetPlainSinks(metrics_sdk_log::StderrSink(), metrics_sdk_log::StderrSink());
}

TEST(Intervals, SendTimesAlignToTheWallClock) {
  using TP = std::chrono::system_clock::time_point;
  // Noon is a whole multiple of 900 seconds since the epoch, so the boundaries of all the
  // intervals used below meet there.
  const TP noon(std::chrono::hours(24 * 20000 + 12));  // 12:00:00 UTC of some day
  struct Case {
    TP now;
    int interval;
    TP first;
  } cases[] = {
      {noon + 10s, 30, noon + 30s},
      {noon + 30s, 30, noon + 30s},
      {noon + 30s + 1ms, 30, noon + 60s},
      {noon + 61s, 60, noon + 120s},
      {noon + 1s, 900, noon + 900s},
      {noon, 300, noon},
  };
  // The first send time rounds up and accepts a boundary as it is: noon plus 30s stays, and one
  // millisecond later moves on to noon plus 60s.
  for (const auto& c : cases) EXPECT_EQ(FirstSendTime(c.now, c.interval), c.first);
  // Unlike FirstSendTime, this one is strictly later: a time already on a boundary moves to the
  // next one.
  EXPECT_EQ(NextAlignedAfter(noon + 30s, 30), noon + 60s);
  EXPECT_EQ(NextAlignedAfter(noon + 31s, 30), noon + 60s);
  // Only whole intervals count: 95 seconds hold three of 30, and the remaining 5 are ignored. A
  // clock that went backwards gives 0, not a negative number.
  EXPECT_EQ(SkippedIntervals(noon, noon + 95s, 30), 3);
  EXPECT_EQ(SkippedIntervals(noon + 95s, noon, 30), 0);
}

// The same configuration is changed step by step, so each check builds on the settings made before
// it.
TEST(Intervals, ClientSettingsFollowTheConfiguration) {
  GlobalConfig cfg;
  ClientSettings s = ClientSettingsFor(cfg, "p", "", 5, 4);
  EXPECT_EQ(s.tenant, "default");
  EXPECT_EQ(s.interval_s, 30);  // the default tenant is raised to the default interval
  // The configured shard count is 0 here, so the last argument decides.
  EXPECT_EQ(s.shard_count, 4u);
  // The drop threshold is a share per shard: 8388608 / 4 + 1 = 2097153.
  EXPECT_EQ(s.force_drop, 8388608u / 4 + 1);
  EXPECT_EQ(s.message_size_limit, 131072u);
  EXPECT_EQ(s.max_metrics_per_client, 1024u);
  EXPECT_EQ(s.max_fields_per_metric, 1024u);

  cfg.ResourcesLimit.MaxFieldsPerMetric = 20;
  EXPECT_EQ(ClientSettingsFor(cfg, "p", "", 5, 4).max_fields_per_metric, 20u);
  cfg.ResourcesLimit.MaxBatchSize = 0;
  cfg.ResourcesLimit.CollectorShardCount = 3;
  s = ClientSettingsFor(cfg, "p", "other", 5, 4);
  // A tenant other than the default keeps the interval it asked for, even one below the default of
  // 30.
  EXPECT_EQ(s.interval_s, 5);
  // A positive configured count wins over the argument 4 and is used as it is, without rounding to
  // a power of two.
  EXPECT_EQ(s.shard_count, 3u);
  // A batch size of 0 falls back to 131071, one less than the default of 131072 checked above.
  EXPECT_EQ(s.message_size_limit, 131071u);
  s = ClientSettingsFor(cfg, "p", "", 5, 0);
  EXPECT_EQ(s.shard_count, 3u);
  cfg.ResourcesLimit.CollectorShardCount = -1;
  // With neither a configured count nor an argument above zero there is still one shard.
  EXPECT_EQ(ClientSettingsFor(cfg, "p", "", 5, 0).shard_count, 1u);
  // A huge shard count would cost memory per metric for nothing.
  cfg.ResourcesLimit.CollectorShardCount = int64_t(1) << 40;
  EXPECT_EQ(ClientSettingsFor(cfg, "p", "", 5, 2).shard_count, size_t(kMaxShardCount));
}

}  // namespace
}  // namespace qarn::metrics_sdk
