// A process that defers the periodic thread. In a binary of its own: the
// shared scheduler starts once per process, and a test before this one
// would have started it already.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/background.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

using namespace std::chrono_literals;

using qarn::testing::Eventually;

// Tasks added while the thread is held back do not run, however due they
// are; once it starts, a run_now task runs at once and a periodic one keeps
// its rate. A second start changes nothing.
TEST(DeferredPeriodicThreadTest, TasksWaitForTheStartThenTickAsUsual) {
  DeferPeriodicThread();
  std::stop_source stop;
  std::atomic<int> now{0}, every{0};
  StartPeriodicTask("now", 1h, [&] { now.fetch_add(1); }, stop, {.run_now = true});
  StartPeriodicTask("every", 5ms, [&] { every.fetch_add(1); }, stop);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(now.load(), 0);
  EXPECT_EQ(every.load(), 0);

  StartPeriodicThread();
  EXPECT_TRUE(Eventually([&] { return now.load() == 1 && every.load() >= 3; }));
  StartPeriodicThread();
  const int before = every.load();
  EXPECT_TRUE(Eventually([&] { return every.load() > before + 2; }));
  EXPECT_EQ(now.load(), 1);
  stop.request_stop();
}

}  // namespace
}  // namespace qarn::platform
