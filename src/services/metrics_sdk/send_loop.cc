/*
 * Times a client's sends. A ticker wakes the loop, the clock is compared with the planned send
 * time by interval slot, and a mismatch makes the loop realign before it calls send. Clock and
 * sleep come in through SendLoopDeps.
 */
#include "services/metrics_sdk/send_loop.h"

#include "services/metrics_sdk/config.h"
#include "platform/background.h"

namespace qarn::metrics_sdk {

namespace {
// Rounds down for negative times too: with interval 10, second 25 is in slot 2 and second -1 in
// slot -1, where plain division would give 0.
int64_t Slot(SendLoopDeps::TimePoint t, int interval_s) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return (s >= 0 ? s : s - interval_s + 1) / interval_s;
}
}  // namespace

void RunSendLoop(std::stop_token stop, int interval_s, const SendLoopDeps& deps,
                 const std::function<bool(SendLoopDeps::TimePoint)>& send,
                 const std::function<void(int64_t, SendLoopDeps::TimePoint, SendLoopDeps::TimePoint)>& skipped) {
  if (interval_s < 1) interval_s = 1;
  const auto interval = std::chrono::seconds(interval_s);
  const auto start = deps.now();
  auto send_time = FirstSendTime(start, interval_s);
  auto next_tick = start + interval;
  bool first = true;
  for (;;) {
    if (!first) {
      if (!deps.sleep_until(stop, next_tick)) {
        send(send_time);  // closed: one last send
        return;
      }
      next_tick += interval;
      // A ticker drops the ticks a slow pass missed.
      for (auto now = deps.now(); next_tick <= now;) next_tick += interval;
    }
    first = false;
    auto now = deps.now();
    bool closing = false;
    // With interval 30, a send time of 60 and a clock at 95 are in slots 2 and 3, so the loop
    // realigns.
    if (Slot(now, interval_s) != Slot(send_time, interval_s)) {
      if (now > send_time && skipped) skipped(SkippedIntervals(send_time, now, interval_s), send_time, now);
      send_time = NextAlignedAfter(now, interval_s);
      // A stop during this wait still lets the send below happen, then ends the loop.
      closing = !deps.sleep_until(stop, send_time);
    }
    if (!send(send_time) || closing) return;
    send_time += interval;
  }
}

SendLoopDeps SystemSendLoopDeps() {
  SendLoopDeps d;
  d.now = [] { return std::chrono::system_clock::now(); };
  d.sleep_until = [](std::stop_token stop, SendLoopDeps::TimePoint t) {
    const auto left = t - std::chrono::system_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return !stop.stop_requested();
    return platform::SleepFor(stop, left);
  };
  return d;
}

}  // namespace qarn::metrics_sdk
