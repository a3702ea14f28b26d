/*
 * Checks that an object from NewPerThread lives until its thread ends and that functions given to
 * AtThreadExit run at that point, last registered first. Both tests count live objects in the
 * shared g_alive, so each must join its threads before it expects the count to be back at zero.
 */
#include "platform/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qarn::platform {
namespace {

std::atomic<int> g_alive{0};

struct Counted {
  Counted() { ++g_alive; }
  ~Counted() { --g_alive; }
  std::string text = std::string(100, 'x');  // owns heap memory, as the real users do
};

TEST(PerThreadTest, ObjectsAndExitFunctionsEndWithTheirThreadInReverseOrder) {
  std::vector<int> order;
  auto record = [](void* arg) {
    auto* slot = static_cast<std::pair<std::vector<int>*, int>*>(arg);
    slot->first->push_back(slot->second);
    delete slot;
  };
  std::thread t([&] {
    thread_local Counted* const mine = NewPerThread<Counted>();
    EXPECT_EQ(mine->text.size(), 100u);
    EXPECT_EQ(g_alive.load(), 1);
    for (int i = 1; i <= 3; ++i) AtThreadExit(record, new std::pair<std::vector<int>*, int>(&order, i));
  });
  // The exit functions write to the plain vector from the other thread; only the join makes
  // reading it below free of a race.
  t.join();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST(PerThreadTest, ManyThreadsEachGetTheirOwnAndFreeIt) {
  std::vector<std::thread> threads;
  std::atomic<int> distinct{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      thread_local Counted* const mine = NewPerThread<Counted>();
      mine->text.assign(1000, 'y');
      ++distinct;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(distinct.load(), 16);
  EXPECT_EQ(g_alive.load(), 0);
}

}  // namespace
}  // namespace qarn::platform
