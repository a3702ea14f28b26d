// Background tasks of the service libraries.
//
// The worker is a one-shot process: it ends with ExitProcess as soon as its
// response is written, and whatever a background task was doing is abandoned
// there, without a flush. So every task runs on a detached thread that nothing
// waits for, and a task must never assume it gets to finish. A task may also
// be stopped early through the stop source it was started with (tests do that
// so that no thread outlives the objects it uses).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace qarn::platform {

// StartBackgroundTask runs `task` once on a new detached thread. The stop
// token it receives is triggered by `stop` (or never, for a default one). An
// exception escaping `task` ends that task only; it is written to standard
// error as one line naming `name`.
void StartBackgroundTask(const char* name, std::function<void(std::stop_token)> task,
                         std::stop_source stop = std::stop_source());

// StartPeriodicTask calls `tick` every `period`, the first call one period
// after the start (or at once when `run_now`). The ticks of all periodic
// tasks run on one shared detached thread, started with the first task, so a
// tick must be short: work that blocks belongs in StartBackgroundTask.
// Ticks are scheduled at fixed times from the start; a tick that overran
// skips the ticks it missed instead of running them back to back. An
// exception escaping one call is reported like above and the next tick
// still comes. Triggering `stop` ends the loop promptly, even mid-wait.
struct PeriodicOptions {
  bool run_now = false;
};
void StartPeriodicTask(const char* name, std::chrono::nanoseconds period, std::function<void()> tick,
                       std::stop_source stop = std::stop_source(), PeriodicOptions opts = {});

// DeferPeriodicThread keeps the shared thread of the periodic tasks from
// starting with the first task: tasks are recorded with their times, and the
// thread starts at StartPeriodicThread. A one-shot process that mostly answers
// before any tick is due calls the first before it starts any task, and the
// second before anything that may wait or run long (a blocking read or write,
// the work of a request), so every tick still comes when it is due and a
// process that is done at once never starts the thread. A task started with
// `run_now` meanwhile runs when the thread starts. Both are idempotent;
// StartPeriodicThread with no task yet lets the first task start the thread
// as usual.
void DeferPeriodicThread();
void StartPeriodicThread();

// SleepFor waits `d` or until `stop` is requested, whichever comes first.
// Returns false when it was stopped.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace qarn::platform
