/*
 * Changes the atomic under the mutex, so that an update cannot fall between a waiter's check and
 * its sleep and lose its wake-up.
 */
#include "platform/watched_word.h"

namespace qarn::platform {

void WatchedWord::Store(uint64_t value) {
  {
    std::lock_guard lock(mu_);
    value_.store(value, std::memory_order_release);
  }
  changed_.notify_all();
}

void WatchedWord::Or(uint64_t bits) {
  {
    std::lock_guard lock(mu_);
    value_.fetch_or(bits, std::memory_order_release);
  }
  changed_.notify_all();
}

uint64_t WatchedWord::Wait(uint64_t seen) const {
  std::unique_lock lock(mu_);
  // Returns at once if the value already differs.
  changed_.wait(lock, [&] { return value_.load(std::memory_order_acquire) != seen; });
  return value_.load(std::memory_order_acquire);
}

}  // namespace qarn::platform
