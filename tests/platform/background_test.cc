#include "platform/background.h"
#include "support/testutil.h"
#include "platform/stop_wait.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include <gtest/gtest.h>

namespace qarn::platform {
namespace {

using namespace std::chrono_literals;

using qarn::testing::Eventually;

#ifndef _WIN32
// StderrPipe points descriptor 2 at a pipe while it lives, so a test can wait
// for a line that another thread writes there.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    dup2(saved_, 2);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // WaitFor reads until `text` has been seen (or a generous deadline passes)
  // and returns everything read.
  std::string WaitFor(const std::string& text) {
    Eventually([&] {
      char buf[256];
      ssize_t n;
      while ((n = read(fds_[0], buf, sizeof buf)) > 0) got_.append(buf, size_t(n));
      return got_.find(text) != std::string::npos;
    });
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string got_;
};
#endif

TEST(BackgroundTaskTest, RunsAndSeesItsStopToken) {
  std::stop_source stop;
  std::promise<void> started;
  std::promise<void> ended;
  StartBackgroundTask("test", [&](std::stop_token token) {
    started.set_value();
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
    ended.set_value();
  }, stop);
  started.get_future().wait();
  stop.request_stop();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

// Standard error is a handle fixed at start-up on Windows and cannot be
// pointed at a pipe for a while; these two run on POSIX systems.
#ifndef _WIN32
TEST(BackgroundTaskTest, AnEscapingExceptionEndsOnlyThatTask) {
  StderrPipe err;
  StartBackgroundTask("boom", [](std::stop_token) { throw std::runtime_error("bad record"); });
  EXPECT_EQ(err.WaitFor("\n"), "background task boom: bad record\n");
}

TEST(PeriodicTaskTest, TicksRepeatedlySurvivesAThrowingTickAndStops) {
  std::stop_source stop;
  std::atomic<int> ticks{0};
  StderrPipe err;
  StartPeriodicTask("tick", 2ms, [&] {
    if (ticks.fetch_add(1) == 1) throw std::runtime_error("once");
  }, stop);
  EXPECT_TRUE(Eventually([&] { return ticks.load() >= 5; }));
  stop.request_stop();
  std::this_thread::sleep_for(50ms);
  int after = ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), after);
  EXPECT_EQ(err.WaitFor("\n"), "background task tick: once\n");
}

#endif

TEST(PeriodicTaskTest, RunNowTicksBeforeTheFirstPeriodAndStopInterruptsTheWait) {
  std::stop_source stop;
  std::atomic<int> ticks{0};
  StartPeriodicTask("now", 1h, [&] { ticks.fetch_add(1); }, stop, {.run_now = true});
  EXPECT_TRUE(Eventually([&] { return ticks.load() == 1; }));
  stop.request_stop();
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
}


// Every periodic task shares one thread: stopping one must leave the others
// ticking, a tick may start another task, and a stopped task's state is
// released without waiting for its next tick.
TEST(PeriodicTaskTest, TasksShareTheThreadIndependently) {
  std::stop_source keep, drop, child;
  std::atomic<int> kept{0}, dropped{0}, children{0};
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  StartPeriodicTask("keep", 2ms, [&] {
    if (kept.fetch_add(1) == 0) StartPeriodicTask("child", 2ms, [&] { children.fetch_add(1); }, child);
  }, keep);
  StartPeriodicTask("drop", 1h, [&dropped, held = std::move(held)] { dropped.fetch_add(1); }, drop);
  EXPECT_TRUE(Eventually([&] { return kept.load() >= 3 && children.load() >= 3; }));
  drop.request_stop();
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
  int before = kept.load();
  EXPECT_TRUE(Eventually([&] { return kept.load() > before + 2; }));
  EXPECT_EQ(dropped.load(), 0);
  keep.request_stop();
  child.request_stop();
}

// Each kind of stoppable wait, stopped from another thread while it waits,
// round after round: every waiter ends (a stop that is lost, or a waiter
// that hangs tearing down its wait, fails the round), and one that is
// notified with its condition met reports it.
TEST(StopConditionTest, StopsEndEveryKindOfWaitPromptly) {
  enum Kind { kWait, kWaitUntil, kSleepFor };
  for (Kind kind : {kWait, kWaitUntil, kSleepFor}) {
    SCOPED_TRACE(int(kind));
    for (int round = 0; round < 50; ++round) {
      std::mutex mu;
      StopCondition cv;
      std::vector<std::stop_source> stops(4);
      std::vector<std::future<bool>> ended;
      for (auto& stop : stops) {
        ended.push_back(std::async(std::launch::async, [&, token = stop.get_token()] {
          if (kind == kSleepFor) return SleepFor(token, 1h);
          std::unique_lock lock(mu);
          if (kind == kWait) return cv.Wait(lock, token, [] { return false; });
          return cv.WaitUntil(lock, token, StopCondition::Clock::now() + 1h, [] { return false; });
        }));
      }
      if (round % 2 == 1) std::this_thread::sleep_for(1ms);  // stopped mid-wait, or before it begins
      for (auto& stop : stops) stop.request_stop();
      for (auto& f : ended) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "round " << round;
        EXPECT_FALSE(f.get());
      }
    }
  }

  std::mutex mu;
  StopCondition cv;
  bool ready = false;
  std::stop_source never;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return cv.Wait(lock, never.get_token(), [&] { return ready; });
  });
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.NotifyAll();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.WaitFor(lock, never.get_token(), 5ms, [] { return false; }));  // times out
  EXPECT_TRUE(SleepFor(never.get_token(), 1ms));
}

}  // namespace
}  // namespace qarn::platform
