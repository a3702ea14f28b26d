// WatchedWord: a 64-bit value one thread sets and others wait to see
// change, for progress counts handed from one thread to another.
//
// Waiting goes through a mutex and a condition variable rather than
// std::atomic's wait: on Windows the library's atomic wait is its own
// emulation, and under Wine waits on it were seen to miss a notify and hang.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qarn::platform {

class WatchedWord {
 public:
  // Load reads the value (acquire: what was written before a Store or Or
  // that set it is visible).
  uint64_t Load() const { return value_.load(std::memory_order_acquire); }

  // Store and Or change the value and wake every waiter.
  void Store(uint64_t value);
  void Or(uint64_t bits);

  // Wait returns the value once it is not `seen`.
  uint64_t Wait(uint64_t seen) const;

 private:
  std::atomic<uint64_t> value_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
};

}  // namespace qarn::platform
