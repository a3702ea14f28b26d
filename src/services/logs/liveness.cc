/*
 * Starts a periodic background task that emits a constant 1 tagged with the environment name and
 * library version.
 */
#include "services/logs/liveness.h"

#include <array>
#include <utility>

#include "services/metrics/client_v2.h"
#include "platform/background.h"

namespace qarn::logs {

void StartLivenessTask(std::string envName, std::stop_source stop, std::chrono::nanoseconds period) {
  metrics::MetricsClientV2& client = metrics::MetricsClientV2::NewDefault(kLivenessPrefix, true);
  const std::array<metrics::T, 2> tags = {metrics::T{"env", std::move(envName)},
                                          metrics::T{"version", kLivenessVersion}};
  // The task outlives this call, so tags is copied into the closure, while client is a reference
  // and must outlive the task.
  platform::StartPeriodicTask(
      "liveness", period, [&client, tags] { (void)client.EmitStore(kLivenessName, 1, tags); }, std::move(stop),
      {.run_now = true});
}

}  // namespace qarn::logs
