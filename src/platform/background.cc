#include "platform/background.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/stdio.h"

namespace qarn::platform {
namespace {

void reportEscaped(const char* name, const char* what) {
  std::string line = "background task ";
  line += name;
  line += ": ";
  line += what;
  line += '\n';
  WriteStderr(line);
}

// runGuarded is the boundary of every task: nothing escapes into the thread
// start routine, where it would end the whole process.
template <typename F>
void runGuarded(const char* name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    reportEscaped(name, e.what());
  } catch (...) {
    reportEscaped(name, "unknown exception");
  }
}

}  // namespace

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void StartBackgroundTask(const char* name, std::function<void(std::stop_token)> task, std::stop_source stop) {
  std::thread([name, task = std::move(task), token = stop.get_token()] {
    runGuarded(name, [&] { task(token); });
  }).detach();
}

void StartPeriodicTask(const char* name, std::chrono::nanoseconds period, std::function<void()> tick,
                       std::stop_source stop, PeriodicOptions opts) {
  std::thread([name, period, tick = std::move(tick), token = stop.get_token(), opts] {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    if (!opts.run_now) next += period;
    while (!token.stop_requested()) {
      auto now = clock::now();
      if (next > now && !SleepFor(token, next - now)) return;
      runGuarded(name, tick);
      // Fixed-rate schedule; ticks missed while a call overran are dropped.
      next += period;
      now = clock::now();
      if (next <= now) next = now + period - (now - next) % period;
    }
  }).detach();
}

}  // namespace qarn::platform
