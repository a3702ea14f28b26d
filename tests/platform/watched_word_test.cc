#include "platform/watched_word.h"

#include <gtest/gtest.h>

#include <thread>

namespace qarn::platform {
namespace {

// A waiter that follows every change sees the last value, whatever the
// interleaving; Or wakes it as Store does. Run under TSan, and under Wine,
// where waits on std::atomic once hung.
TEST(WatchedWordTest, AWaiterSeesEveryStoreAndOrThroughToTheLast) {
  for (int round = 0; round < 20; ++round) {
    WatchedWord word;
    std::thread waiter([&word] {
      uint64_t seen = word.Load();
      while ((seen & 1) == 0) seen = word.Wait(seen);
      EXPECT_EQ(seen, uint64_t{1000} << 1 | 1);
    });
    for (uint64_t n = 1; n <= 1000; ++n) word.Store(n << 1);
    word.Or(1);
    waiter.join();
  }
}

}  // namespace
}  // namespace qarn::platform
