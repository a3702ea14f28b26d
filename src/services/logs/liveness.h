// The liveness metric: while the process lives, the logging library tells
// the metrics agent it is there, once at start and then every 15 seconds.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace qarn::logs {

inline constexpr std::chrono::seconds kLivenessPeriod{15};
inline constexpr char kLivenessPrefix[] = "vantrel.service.log";
inline constexpr char kLivenessName[] = "client.liveness";
inline constexpr char kLivenessVersion[] = "v1.0.0";

// StartLivenessTask starts the detached task that emits the store metric
// "client.liveness" = 1 with the tags env = `envName` and version = "v1.0.0"
// through the default-address metrics client with prefix
// "vantrel.service.log" (no name checks): at once, then every `period`.
// Emission errors are ignored. Triggering `stop` ends the task (tests).
void StartLivenessTask(std::string envName, std::stop_source stop = std::stop_source(),
                       std::chrono::nanoseconds period = kLivenessPeriod);

}  // namespace qarn::logs
