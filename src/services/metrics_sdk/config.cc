/*
 * Turns environment variables into a GlobalConfig, converts durations to and from text, and works
 * out reporting intervals, send times and per-client settings. A table pairs a variable name with
 * a setter. ParseGlobalConfig runs the table against the lookup and stops at the first bad value,
 * and LoadGlobalConfig wraps it, falling back to defaults and then forcing a few numbers into
 * range. ClientSettingsFor derives one client's settings from the resulting configuration. The
 * time functions keep no state and depend only on their arguments.
 */
#include "services/metrics_sdk/config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include "services/metrics_codec/wire.h"
#include "services/metrics_sdk_log/logger.h"
#include "platform/local_time.h"
#include "platform/notice.h"

namespace qarn::metrics_sdk {

namespace {

using Clock = std::chrono::system_clock;

Status BadValue(std::string_view name, std::string_view value, std::string_view what) {
  return Fail("invalid value \"" + metrics_codec::Printable(value) + "\" of " + std::string(name) + ": " +
              std::string(what));
}

// "1", "t", "T", "TRUE", "true", "True" and their false forms.
std::optional<bool> ParseBool(std::string_view s) {
  // The match is exact, so "yes", "tRUE" or " true" with a space is no boolean and ends up as an
  // error in BoolVar.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so a single plus is stripped by hand.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12x" stops at the x and is refused, and a number beyond
  // int64_t sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Works like ParseInt, but from_chars for double also reads exponents, so "1e-1" gives 0.1. It
// ignores the locale, so the decimal mark is always a point.
std::optional<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One environment variable and the code that stores it. `name` is kept as a bare pointer, so it
// must outlive the binding; the table uses string literals. `set` is handed the name again so that
// its error can quote it.
struct Binding {
  const char* name;
  std::function<Status(GlobalConfig&, std::string_view name, std::string_view value)> set;
};

// `get` returns a reference to the field inside the given config, which lets one template serve
// any bool field. The field is written only after the text has parsed, so a bad value leaves it as
// it was.
template <typename Get>
Binding BoolVar(const char* name, Get get) {
  return {name, [get](GlobalConfig& c, std::string_view n, std::string_view v) -> Status {
            auto b = ParseBool(v);
            if (!b) return BadValue(n, v, "not a boolean");
            get(c) = *b;
            return {};
          }};
}
template <typename Get>
Binding IntVar(const char* name, Get get) {
  return {name, [get](GlobalConfig& c, std::string_view n, std::string_view v) -> Status {
            auto i = ParseInt(v);
            if (!i) return BadValue(n, v, "not an integer");
            get(c) = *i;
            return {};
          }};
}
template <typename Get>
Binding FloatVar(const char* name, Get get) {
  return {name, [get](GlobalConfig& c, std::string_view n, std::string_view v) -> Status {
            auto f = ParseFloat(v);
            if (!f) return BadValue(n, v, "not a number");
            get(c) = *f;
            return {};
          }};
}
// Any text is accepted, so this setter cannot fail. ParseGlobalConfig skips empty values before
// calling it, which means an empty variable cannot blank out a default.
template <typename Get>
Binding StringVar(const char* name, Get get) {
  return {name, [get](GlobalConfig& c, std::string_view, std::string_view v) -> Status {
            get(c) = std::string(v);
            return {};
          }};
}

const std::vector<Binding>& Bindings() {
  // Built on first use, which the language makes safe across threads, and never freed, so it stays
  // usable while other statics are destroyed at exit. The order of entries decides which error is
  // reported when several variables are bad.
  static const auto* bindings = new std::vector<Binding>{
      BoolVar("DEBUG_BASEKIT_METRICS", [](GlobalConfig& c) -> bool& { return c.DebugMode; }),
      BoolVar("METRICS_ENABLE_MONITOR", [](GlobalConfig& c) -> bool& { return c.SelfMonitor.Enabled; }),
      {"METRICS_SERIES_EXPIRATION",
       [](GlobalConfig& c, std::string_view n, std::string_view v) -> Status {
         // The parser's own message becomes the reason inside the BadValue text. The sign is not
         // checked here, so zero and negative durations are stored too.
         auto d = ParseDuration(v);
         if (!d) return BadValue(n, v, d.error().what());
         c.ResourcesLimit.SeriesExpiration = *d;
         return {};
       }},
      IntVar("METRICS_COLLECTOR_SHARD_COUNT", [](GlobalConfig& c) -> int64_t& { return c.ResourcesLimit.CollectorShardCount; }),
      IntVar("METRICS_MAX_BATCH_SIZE", [](GlobalConfig& c) -> int64_t& { return c.ResourcesLimit.MaxBatchSize; }),
      IntVar("METRICS_MAX_METRICS_PER_CLIENT", [](GlobalConfig& c) -> int64_t& { return c.ResourcesLimit.MaxMetricsPerClient; }),
      IntVar("METRICS_MAX_FIELDS_PER_METRIC", [](GlobalConfig& c) -> int64_t& { return c.ResourcesLimit.MaxFieldsPerMetric; }),
      StringVar("METRICS_LOG_LEVEL", [](GlobalConfig& c) -> std::string& { return c.Logging.LogLevel; }),
      BoolVar("METRICS_LOG_DETAIL", [](GlobalConfig& c) -> bool& { return c.Logging.PolishStyle; }),
      StringVar("METRICS_LOG_FILE", [](GlobalConfig& c) -> std::string& { return c.Logging.FilePath; }),
      StringVar("METRICS_EXPORT_TRANSPORT_ADDR", [](GlobalConfig& c) -> std::string& { return c.Exporting.DefaultTransport.Addrs; }),
      StringVar("METRICS_EXPORT_TRANSPORT_NETWORK", [](GlobalConfig& c) -> std::string& { return c.Exporting.DefaultTransport.Network; }),
      IntVar("METRICS_EXPORT_TRANSPORT_POOL_MAXCAP", [](GlobalConfig& c) -> int64_t& { return c.ConnPooling.MaxCap; }),
      IntVar("METRICS_EXPORT_TRANSPORT_POOL_MAXIDLE", [](GlobalConfig& c) -> int64_t& { return c.ConnPooling.MaxIdle; }),
      IntVar("METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", [](GlobalConfig& c) -> int64_t& { return c.ConnPooling.InitialCap; }),
      IntVar("METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL", [](GlobalConfig& c) -> int64_t& { return c.ConnPooling.Adjust.IntervalSec; }),
      IntVar("METRICS_EXPORT_TRANSPORT_POOL_ADJUST_THRESHOLD", [](GlobalConfig& c) -> int64_t& { return c.ConnPooling.Adjust.Threshold; }),
      FloatVar("METRICS_EXPORT_TRANSPORT_POOL_ADJUST_STEP", [](GlobalConfig& c) -> double& { return c.ConnPooling.Adjust.Step; }),
      StringVar("METRICS_DEFAULT_TENANT", [](GlobalConfig& c) -> std::string& { return c.DefaultTenant; }),
      IntVar("METRICS_DEFAULT_INTERVAL_IN_SECOND", [](GlobalConfig& c) -> int64_t& { return c.DefaultInterval; }),
      BoolVar("METRICS_CLEAN_CLIENT", [](GlobalConfig& c) -> bool& { return c.RemoveClosedClients; }),
  };
  return *bindings;
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -7 / 2 gives -3, corrected to -4. `b` must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void StandardLogNotice(std::string_view text) { platform::WriteStderrNotice(metrics_codec::Printable(text)); }

// Adds up number-and-unit pairs as an unsigned magnitude and applies the sign once at the end.
// "1h30m" adds 3600000000000 and 1800000000000 to give 5400000000000 ns. Units may come in any
// order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string shown = "time: invalid duration \"" + metrics_codec::Printable(text) + "\"";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, also as "-0" or "+0". "00" does not match here
  // and fails below for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(shown);
  // The negative range of int64_t reaches one further than the positive, so a minus sign allows a
  // magnitude of 2^63 instead of 2^63 - 1.
  const uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(shown);
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so that whole * 10 + 9 still fits in uint64_t.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return Fail(shown);
      whole = whole * 10 + uint64_t(s[i] - '0');
      digits = true;
    }
    // Fraction: kept to 18 digits, enough for nanoseconds of any unit.
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Digits past the 18th are still consumed but no longer counted, which keeps frac and
        // scale within uint64_t.
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, while ".s" fails.
    if (!digits) return Fail(shown);
    // The unit runs up to the next digit or point, so a sign in the middle becomes part of it:
    // "1h-5m" fails on the unknown unit "h-".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ull;
    else if (unit == "m") mult = 60000000000ull;
    else if (unit == "h") mult = 3600000000000ull;
    else if (unit.empty()) return Fail("time: missing unit in duration \"" + metrics_codec::Printable(text) + "\"");
    else return Fail("time: unknown unit \"" + metrics_codec::Printable(unit) + "\" in duration \"" + metrics_codec::Printable(text) + "\"");
    // Dividing the limit instead of multiplying first catches an overflow before it can happen.
    if (whole > kLimit / mult) return Fail(shown);
    uint64_t v = whole * mult;
    // For "1.5s" frac is 5 and scale 10, so this adds 5 * (1000000000 / 10) = 500000000. Anything
    // below a nanosecond is cut off. The sum cannot wrap, since v is at most 2^63 before and less
    // than one unit is added.
    if (frac > 0) v += uint64_t(double(frac) * (double(mult) / double(scale)));
    // v is compared first because kLimit - v is unsigned and would wrap if v were larger.
    if (v > kLimit || total > kLimit - v) return Fail(shown);
    total += v;
    s.remove_prefix(u);
  }
  // A total of 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (negative) return std::chrono::nanoseconds(total == kLimit ? std::numeric_limits<int64_t>::min() : -int64_t(total));
  return std::chrono::nanoseconds(int64_t(total));
}

namespace {

// Digits of `v` with a fraction of `frac_digits` digits, trailing zeros (and
// a bare point) left out.
std::string Fixed(uint64_t v, int frac_digits) {
  // Fixed(1500, 3) splits by 1000 into "1" and 500, and dropping the zeros gives "1.5".
  uint64_t scale = 1;
  for (int i = 0; i < frac_digits; i++) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // to_string loses the leading zeros of the fraction, so they are put back: in Fixed(1050, 3) the
  // remainder 50 becomes "050" and the result "1.05", not "1.5".
  digits.insert(0, size_t(frac_digits) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so that the most negative value works too.
  const uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;
  // Below one second a single unit is used, the largest that leaves a nonzero whole part. The
  // fraction digits match the unit's size in nanoseconds, so nothing is rounded.
  if (u < kUs) return out + std::to_string(u) + "ns";
  if (u < kMs) return out + Fixed(u, 3) + "\xC2\xB5s";
  if (u < kS) return out + Fixed(u, 6) + "ms";
  const uint64_t h = u / kH, m = u % kH / kMin, rest = u % kMin;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are shown the minutes are too, even when zero: one hour prints as "1h0m0s" and 90
  // seconds as "1m30s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fixed(rest, 9) + "s";
}

std::string NoticeTime(std::chrono::system_clock::time_point t) {
  const platform::CivilTime c = platform::LocalTime(t);
  return metrics_sdk_log::Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second, c.millisecond);
}

Result<GlobalConfig> ParseGlobalConfig(const EnvLookup& env) {
  // The setters fill a local copy, so values stored before a failure are dropped with it and the
  // caller gets either a complete configuration or an error.
  GlobalConfig cfg;
  for (const auto& b : Bindings()) {
    auto v = env(b.name);
    if (!v || v->empty()) continue;  // unset or empty: the default
    if (Status s = b.set(cfg, b.name, *v); !s) return Fail(s.error());
  }
  return cfg;
}

GlobalConfig LoadGlobalConfig(const EnvLookup& env, const NoticeFn& notice) {
  GlobalConfig cfg;
  auto parsed = ParseGlobalConfig(env);
  // On failure cfg keeps its defaults and still passes through the checks below. `notice` may be
  // an empty function, so it is tested before each call.
  if (parsed) {
    cfg = std::move(*parsed);
  } else if (notice) {
    notice("failed to parse config from env: " + parsed.error().what());
  }
  // Numbers that would make a pool wait forever, open sockets without
  // bound or overflow a timer take the nearest sound value.
  auto bound = [&](const char* name, int64_t& v, int64_t lo, int64_t hi) {
    // An initial pool size of 100 becomes 64 and one of -3 becomes 0. The value is replaced only
    // after the notice, which prints both the old and the new number.
    const int64_t fixed = std::clamp(v, lo, hi);
    if (fixed == v) return;
    if (notice) {
      notice(metrics_sdk_log::Sprintf("set an invalid %s: %lld, reset to %lld.", name, (long long)v, (long long)fixed));
    }
    v = fixed;
  };
  // Only the upper end of the adjust interval is bounded, because 0 or less is a meaningful
  // setting there: it selects the client's interval.
  bound("METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP", cfg.ConnPooling.InitialCap, 0, kMaxInitialConns);
  bound("METRICS_EXPORT_TRANSPORT_POOL_ADJUST_INTERVAL", cfg.ConnPooling.Adjust.IntervalSec,
        std::numeric_limits<int64_t>::min(), kMaxAdjustIntervalSec);
  // Unlike the clamped values above, an unsupported interval does not go to its nearest neighbour:
  // 500 becomes 30, not 600.
  if (!IsValidDefaultInterval(cfg.DefaultInterval)) {
    if (notice) {
      notice(metrics_sdk_log::Sprintf("set an invalid time interval: %lld, reset to %d.", (long long)cfg.DefaultInterval,
                                      kFallbackInterval));
    }
    cfg.DefaultInterval = kFallbackInterval;
  }
  return cfg;
}

bool IsValidDefaultInterval(int64_t s) { return s == 30 || s == 60 || s == 300 || s == 600 || s == 900; }

bool IsValidClientInterval(int64_t s) { return s == 1 || s == 5 || s == 15 || IsValidDefaultInterval(s); }

int SetTimeInterval(int current, int64_t requested) {
  // The cast to int cannot lose anything, as the largest accepted value is 900.
  if (IsValidClientInterval(requested)) return int(requested);
  metrics_sdk_log::Error("invalid interval %llds, reset to default 30s, supported intervals are %s.",
                         (long long)requested, "[1 5 15 30 60 300 600 900]");
  return current;
}

// Rounds down to a multiple of the interval and adds one step unless `now` already sits on it.
// With an interval of 30, Unix time 100.5 rounds down to 90 and gives 120, while exactly 120 gives
// 120. An interval of 0 or less counts as 1, which keeps the divisor from being zero. FloorDiv
// rather than plain division keeps this right for times before 1970.
Clock::time_point FirstSendTime(Clock::time_point now, int interval_s) {
  const auto step = std::chrono::seconds(interval_s > 0 ? interval_s : 1);
  const auto since = now.time_since_epoch();
  const auto aligned = Clock::time_point(step * FloorDiv(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(),
                                                          std::chrono::nanoseconds(step).count()));
  return aligned == now ? now : aligned + step;
}

Clock::time_point NextAlignedAfter(Clock::time_point now, int interval_s) {
  const auto first = FirstSendTime(now, interval_s);
  // FirstSendTime returns `now` itself on a boundary, so one more step is needed there to be
  // strictly later: 120 gives 150 with an interval of 30.
  return first == now ? now + std::chrono::seconds(interval_s > 0 ? interval_s : 1) : first;
}

int64_t SkippedIntervals(Clock::time_point send, Clock::time_point now, int interval_s) {
  if (now <= send) return 0;
  // Both divisions round down, so a send that is 95 seconds late with an interval of 30 counts 3.
  // Cutting to whole seconds first does not change the result, because the interval is itself in
  // whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(now - send).count() / (interval_s > 0 ? interval_s : 1);
}

ClientSettings ClientSettingsFor(const GlobalConfig& cfg, std::string prefix, std::string tenant, int interval_s,
                                 unsigned processors) {
  ClientSettings s;
  s.prefix = std::move(prefix);
  s.tenant = tenant.empty() ? cfg.DefaultTenant : std::move(tenant);
  s.interval_s = interval_s;
  // Compares the tenant after the default has been filled in, so an empty tenant and the default
  // one given by name are treated alike. With a DefaultInterval of 60, a request for 5 becomes 60
  // and one for 300 stays.
  if (s.tenant == cfg.DefaultTenant && s.interval_s < cfg.DefaultInterval) s.interval_s = int(cfg.DefaultInterval);
  s.message_size_limit = cfg.ResourcesLimit.MaxBatchSize < 1 ? 131071 : size_t(cfg.ResourcesLimit.MaxBatchSize);
  int64_t shards = cfg.ResourcesLimit.CollectorShardCount;
  // `processors` may be 0, as std::thread::hardware_concurrency reports when it cannot tell, so at
  // least one shard is ensured before the division below.
  if (shards < 1) shards = processors < 1 ? 1 : processors;
  if (shards > kMaxShardCount) shards = kMaxShardCount;
  s.shard_count = size_t(shards);
  // The added 1 makes up for the truncated division, so the shard limits together never fall short
  // of kMaxSeriesPerMetric: 3 shards get 2796203 each, and 4096 shards get 2049.
  s.force_drop = kMaxSeriesPerMetric / s.shard_count + 1;
  // A negative limit becomes 0 here, since casting it straight to size_t would turn it into a huge
  // one.
  s.max_metrics_per_client = cfg.ResourcesLimit.MaxMetricsPerClient < 0 ? 0 : size_t(cfg.ResourcesLimit.MaxMetricsPerClient);
  s.max_fields_per_metric = cfg.ResourcesLimit.MaxFieldsPerMetric < 0 ? 0 : size_t(cfg.ResourcesLimit.MaxFieldsPerMetric);
  return s;
}

}  // namespace qarn::metrics_sdk
