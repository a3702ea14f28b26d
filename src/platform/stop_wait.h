// StopCondition: the one stoppable wait of the service libraries. A
// condition variable, used with a std::mutex, whose waits also end when a
// std::stop_token is triggered; every wait of a background task that a stop
// must cut short (a sleep, a worker waiting for work, the periodic
// scheduler) goes through it.
//
// How a stop reaches a waiter differs by platform:
//  - POSIX: the wait registers a std::stop_callback that wakes it at once.
//  - Windows: no wait ever registers a std::stop_callback. MinGW's libstdc++
//    makes the destructor of a callback that ran on another thread wait on a
//    semaphore that can miss its wake-up, so a task stopped mid-wait could
//    hang for good (docs/windows.md). There a wait looks at its token and
//    its predicate at least every kStopPollInterval instead.
//
// A wait whose predicate looks at several tokens (the scheduler's) asks for
// prompt wake-ups with Watch: a stop callback on POSIX, nothing on Windows,
// where the polling covers it.
//
//   std::mutex mu;
//   StopCondition cv;
//   std::unique_lock lock(mu);
//   if (!cv.Wait(lock, token, [&] { return !queue.empty(); })) return;  // stopped
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qarn::platform {

inline constexpr std::chrono::milliseconds kStopPollInterval{20};

class StopCondition {
 public:
  using Clock = std::chrono::steady_clock;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  // Wait blocks until `pred()` holds or `stop` is requested. Returns
  // pred(): false means it ended through the stop.
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::stop_token stop, Pred pred) {
#if defined(_WIN32)
    while (!pred()) {
      if (stop.stop_requested()) return false;
      cv_.wait_for(lock, kStopPollInterval);
    }
    return true;
#else
    return cv_.wait(lock, stop, pred);
#endif
  }

  // WaitUntil blocks until `pred()` holds, `stop` is requested or `deadline`
  // passes. Returns pred().
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::stop_token stop, Clock::time_point deadline, Pred pred) {
#if defined(_WIN32)
    while (!pred()) {
      if (stop.stop_requested()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      cv_.wait_until(lock, deadline - now < kStopPollInterval ? deadline : now + kStopPollInterval);
    }
    return true;
#else
    return cv_.wait_until(lock, stop, deadline, pred);
#endif
  }

  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::chrono::nanoseconds d, Pred pred) {
    return WaitUntil(lock, stop, Clock::now() + d, pred);
  }

  // WaitUntilPolled is a plain timed wait (no token of its own) for a
  // predicate that looks at tokens registered with Watch. It returns when
  // notified, at `deadline`, or spuriously; on Windows also after at most
  // kStopPollInterval, so that the caller looks at its tokens again.
  void WaitUntilPolled(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
#if defined(_WIN32)
    const auto now = Clock::now();
    if (deadline - now > kStopPollInterval) deadline = now + kStopPollInterval;
#endif
    cv_.wait_until(lock, deadline);
  }
  void WaitPolled(std::unique_lock<std::mutex>& lock) {
#if defined(_WIN32)
    cv_.wait_for(lock, kStopPollInterval);
#else
    cv_.wait(lock);
#endif
  }

  // Watch: while the returned object lives, a stop of `token` wakes the
  // waiters of `cv` (taking `mu` first, so that a waiter between its check
  // and its wait does not miss it). Destroy it without holding `mu`: on POSIX
  // the destructor waits for a wake-up that is running, and that one takes
  // `mu`.
  class Watch {
   public:
    Watch(StopCondition& cv, std::mutex& mu, std::stop_token token) {
#if defined(_WIN32)
      (void)cv, (void)mu, (void)token;
#else
      if (token.stop_possible()) on_stop_.emplace(token, Waker{&cv, &mu});
#endif
    }

   private:
    struct Waker {
      StopCondition* cv;
      std::mutex* mu;
      void operator()() const {
        { std::lock_guard lock(*mu); }
        cv->NotifyAll();
      }
    };
#if !defined(_WIN32)
    std::optional<std::stop_callback<Waker>> on_stop_;
#endif
  };

 private:
#if defined(_WIN32)
  std::condition_variable cv_;
#else
  std::condition_variable_any cv_;
#endif
};

}  // namespace qarn::platform
