#include "platform/background.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/stdio.h"
#include "platform/stop_wait.h"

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

using Clock = std::chrono::steady_clock;

// Scheduler runs the ticks of every periodic task on one thread, started with
// the first task. A one-shot worker starts several periodic tasks and usually
// exits long before any of them ticks; one thread for all of them keeps that
// start-up cheap. The ticks of the service libraries are short (a flush that
// hands batches to a queue, a file reload, one metric), so sharing the thread
// delays none of them noticeably.
class Scheduler {
 public:
  static Scheduler& Get() {
    static auto* s = new Scheduler();  // immortal: its thread outlives main
    return *s;
  }

  void Add(const char* name, std::chrono::nanoseconds period, std::function<void()> tick, std::stop_token token,
           bool run_now) {
    auto e = std::make_unique<Entry>();
    e->name = name;
    e->period = std::max(period, std::chrono::nanoseconds(1));
    e->tick = std::move(tick);
    e->token = token;
    e->next = Clock::now() + (run_now ? std::chrono::nanoseconds::zero() : e->period);
    const Clock::time_point e_next = e->next;
    // A stop wakes the thread so the task's state is released promptly. The
    // watch is made outside the lock: it runs at once for a stopped token.
    e->on_stop.emplace(cv_, mu_, token);
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
      if (!deferred_) StartLocked();
      // The thread needs a wake-up only when it sleeps past the new tick;
      // otherwise it sees the task when it next looks. Start-up adds several
      // tasks, and each needless wake-up is a system call and a switch.
      if (e_next >= sleeping_until_) return;
    }
    cv_.NotifyOne();
  }

  void Defer() {
    std::lock_guard lock(mu_);
    deferred_ = true;
  }

  void StartDeferred() {
    std::lock_guard lock(mu_);
    deferred_ = false;
    if (!entries_.empty()) StartLocked();
  }

 private:
  struct Entry {
    const char* name = "";
    std::chrono::nanoseconds period{};
    std::function<void()> tick;
    std::stop_token token;
    Clock::time_point next;
    std::optional<StopCondition::Watch> on_stop;
  };
  using EntryPtr = std::unique_ptr<Entry>;

  // The thread looks at the entries as soon as it runs (sleeping_until_ is
  // min until then), so starting it is all a deferred task needs.
  void StartLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::vector<EntryPtr> stopped;
    std::unique_lock lock(mu_);
    for (;;) {
      sleeping_until_ = Clock::time_point::min();  // awake: any new task is seen
      // Stopped entries leave under the lock but are destroyed outside it: a
      // watch being destroyed waits for a wake-up that is running, and that
      // one takes the lock.
      auto keep = std::partition(entries_.begin(), entries_.end(),
                                 [](const EntryPtr& e) { return !e->token.stop_requested(); });
      std::move(keep, entries_.end(), std::back_inserter(stopped));
      entries_.erase(keep, entries_.end());
      if (!stopped.empty()) {
        lock.unlock();
        stopped.clear();
        lock.lock();
        continue;
      }
      if (entries_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.WaitPolled(lock);
        continue;
      }
      auto due = std::min_element(entries_.begin(), entries_.end(),
                                  [](const EntryPtr& a, const EntryPtr& b) { return a->next < b->next; });
      const Clock::time_point at = (*due)->next;
      if (at > Clock::now()) {
        sleeping_until_ = at;
        cv_.WaitUntilPolled(lock, at);
        continue;  // woken early, by time, a stop or a change: look again
      }
      // The tick runs without the lock, so it may start or stop tasks.
      EntryPtr e = std::move(*due);
      entries_.erase(due);
      lock.unlock();
      runGuarded(e->name, e->tick);
      // Fixed-rate schedule; ticks missed while a call overran are dropped.
      e->next += e->period;
      const auto now = Clock::now();
      if (e->next <= now) e->next = now + e->period - (now - e->next) % e->period;
      lock.lock();
      entries_.push_back(std::move(e));
    }
  }

  std::mutex mu_;
  StopCondition cv_;
  std::vector<EntryPtr> entries_;
  bool started_ = false;
  bool deferred_ = false;  // tasks wait for StartPeriodicThread
  // When the thread will next look at the entries by itself: min while it is
  // awake (or not yet started), max while it waits for the first task.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
};

}  // namespace

void DeferPeriodicThread() { Scheduler::Get().Defer(); }
void StartPeriodicThread() { Scheduler::Get().StartDeferred(); }

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  StopCondition cv;
  std::unique_lock lock(mu);
  (void)cv.WaitFor(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void StartBackgroundTask(const char* name, std::function<void(std::stop_token)> task, std::stop_source stop) {
  std::thread([name, task = std::move(task), token = stop.get_token()] {
    runGuarded(name, [&] { task(token); });
  }).detach();
}

void StartPeriodicTask(const char* name, std::chrono::nanoseconds period, std::function<void()> tick,
                       std::stop_source stop, PeriodicOptions opts) {
  Scheduler::Get().Add(name, period, std::move(tick), stop.get_token(), opts.run_now);
}

}  // namespace qarn::platform
