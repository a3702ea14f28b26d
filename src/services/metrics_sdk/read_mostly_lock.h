// A reader-writer lock for data that is read on every emission and written
// rarely (a series index that cleanup rebuilds). A reader marks itself in
// one of several counters on cache lines of their own, picked per thread,
// so readers on different threads write no shared line; a writer raises a
// flag and waits until every counter is zero. Readers arriving while the
// flag is up step back and wait for it to fall, so writers are not starved.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qarn::metrics_sdk {

class ReadMostlyLock {
 public:
  static constexpr size_t kSlots = 16;

  void lock_shared() {
    Slot& s = slots_[SlotIndex()];
    for (;;) {
      // Sequentially consistent on both sides: either the writer sees this
      // mark, or this reader sees the writer's flag.
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      s.readers.fetch_sub(1, std::memory_order_release);
      while (writing_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared() { slots_[SlotIndex()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writer_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (Slot& s : slots_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    writing_.store(false, std::memory_order_release);
    writer_.unlock();
  }

 private:
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  // A thread keeps its slot for life, so its unlock finds the slot of its lock.
  static size_t SlotIndex() {
    static std::atomic<uint32_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return index;
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex writer_;
};

}  // namespace qarn::metrics_sdk
