// The schedule of a client's sending task: sends happen at the instants
// whose Unix time is a multiple of the interval and carry that instant as
// their time, whatever the phase of the ticker that wakes the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace qarn::metrics_sdk {

struct SendLoopDeps {
  using TimePoint = std::chrono::system_clock::time_point;
  std::function<TimePoint()> now;
  // Waits until `t` (wall clock); false when `stop` was requested first.
  std::function<bool(std::stop_token stop, TimePoint t)> sleep_until;
};

// Runs until `stop` (then sends once more with the current send time) or
// until `send` returns false (the tenant became inactive). The first pass
// runs at once; later passes follow a ticker of the interval's length
// started with the loop. `skipped` hears of intervals a slow pass missed:
// (count, send time, actual time).
void RunSendLoop(std::stop_token stop, int interval_s, const SendLoopDeps& deps,
                 const std::function<bool(SendLoopDeps::TimePoint send_time)>& send,
                 const std::function<void(int64_t, SendLoopDeps::TimePoint, SendLoopDeps::TimePoint)>& skipped = {});

// The real clock and a sleep that wakes early on stop.
SendLoopDeps SystemSendLoopDeps();

}  // namespace qarn::metrics_sdk
