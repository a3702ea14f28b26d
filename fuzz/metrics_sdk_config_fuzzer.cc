// The SDK configuration read from an environment of arbitrary values: input
// lines "NAME=value" (a name may be given more than once; the last wins).
// The load never fails, always ends with a supported interval, keeps the
// parsed values when every one parses and the defaults otherwise, and the
// client settings derived from it stay within their limits.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "services/metrics_sdk/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qarn::metrics_sdk;
  std::string_view in = qarn::fuzz::Text(data, size);
  std::map<std::string, std::string, std::less<>> env;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  int notices = 0;
  const GlobalConfig cfg = LoadGlobalConfig(lookup, [&](std::string_view) { ++notices; });
  FUZZ_CHECK(IsValidDefaultInterval(cfg.DefaultInterval));
  auto parsed = ParseGlobalConfig(lookup);
  if (parsed) {
    GlobalConfig want = *parsed;
    if (!IsValidDefaultInterval(want.DefaultInterval)) want.DefaultInterval = kFallbackInterval;
    FUZZ_CHECK(cfg == want);
  } else {
    GlobalConfig defaults;
    FUZZ_CHECK(cfg == defaults);
    FUZZ_CHECK(notices >= 1);
  }

  for (const auto& [name, value] : env) {
    auto d = ParseDuration(value);
    // The sign alone never makes a valid duration invalid.
    if (d && !value.empty() && value[0] != '-' && value[0] != '+') {
      auto neg = ParseDuration("-" + value);
      FUZZ_CHECK(neg.has_value() && *neg == -*d);
    }
  }

  for (unsigned processors : {0u, 1u, 64u}) {
    ClientSettings s = ClientSettingsFor(cfg, "p", "", 1, processors);
    FUZZ_CHECK(s.shard_count >= 1 && s.shard_count <= size_t(kMaxShardCount));
    FUZZ_CHECK(s.force_drop >= 1 && s.force_drop * s.shard_count >= kMaxSeriesPerMetric);
    FUZZ_CHECK(s.message_size_limit >= 1);
    FUZZ_CHECK(s.interval_s >= cfg.DefaultInterval);
  }
  return 0;
}
