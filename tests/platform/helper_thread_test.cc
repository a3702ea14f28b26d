#include "platform/helper_thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace qarn::platform {
namespace {

using qarn::testing::Eventually;

TEST(HelperThreadTest, JobsRunInOrderOnAnotherThread) {
  auto helper = HelperThread::Start("test");
  auto order = std::make_shared<std::vector<int>>();
  auto where = std::make_shared<std::thread::id>();
  auto count = std::make_shared<std::atomic<int>>(0);
  std::vector<HelperJob> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(helper.Run([order, where, count, i] {
      order->push_back(i);
      *where = std::this_thread::get_id();
      count->fetch_add(1, std::memory_order_release);
    }));
  }
  ASSERT_TRUE(Eventually([&] { return count->load(std::memory_order_acquire) == 5; }));
  for (const HelperJob& job : jobs) job.Wait();  // all done: each returns at once
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(*where, std::this_thread::get_id());
}

TEST(HelperThreadTest, AJobNotStartedWhenWaitedForRunsOnTheWaiter) {
  auto gate = std::make_shared<std::mutex>();
  gate->lock();  // holds the helper in its first job
  auto helper = HelperThread::Start("test");
  auto started = std::make_shared<std::atomic<bool>>(false);
  HelperJob first = helper.Run([gate, started] {
    started->store(true);
    std::lock_guard lock(*gate);
  });
  auto where = std::make_shared<std::thread::id>();
  HelperJob second = helper.Run([where] { *where = std::this_thread::get_id(); });
  ASSERT_TRUE(Eventually([&] { return started->load(); }));
  second.Wait();
  EXPECT_EQ(*where, std::this_thread::get_id());
  gate->unlock();
  first.Wait();
  // The thread still pops the job taken over, and skips it.
  helper.Close();
  helper.WaitIdle();
}

TEST(HelperThreadTest, WithoutAThreadJobsRunAtOnceOnTheCaller) {
  HelperThread none;
  auto closed = HelperThread::Start("test");
  closed.Close();
  for (HelperThread* h : {&none, &closed}) {
    std::thread::id where;
    HelperJob job = h->Run([&where] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());  // already ran
    job.Wait();
  }
  HelperJob{}.Wait();
}

TEST(HelperThreadTest, AnEscapingExceptionEndsOnlyThatJob) {
  auto helper = HelperThread::Start("test");
  (void)helper.Run([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  helper.Run([&ran] { ran = true; }).Wait();
  EXPECT_TRUE(ran);
}

TEST(HelperThreadTest, QueuedJobsStillRunWhenTheHandleGoesFirst) {
  auto gate = std::make_shared<std::mutex>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  HelperJob last;
  {
    gate->lock();  // holds the first job so that the others are still queued
    auto helper = HelperThread::Start("test");
    (void)helper.Run([gate, ran] {
      std::lock_guard lock(*gate);
      ++*ran;
    });
    for (int i = 0; i < 3; ++i) last = helper.Run([ran] { ++*ran; });
  }
  gate->unlock();
  // The thread runs them all (a Wait now could take the last one over).
  EXPECT_TRUE(Eventually([&] { return ran->load() == 4; }));
  last.Wait();
  // The thread ends with its queue; a job waited on afterwards is done.
  EXPECT_TRUE(Eventually([&] { return ran.use_count() == 1; }));
}

}  // namespace
}  // namespace qarn::platform
