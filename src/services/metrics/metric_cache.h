// MetricCache collects a client's samples into batches (counter class and
// the rest) and hands full batches to the sender. Each class has several
// batches under construction, each with its own lock on a line of its own,
// and a thread always appends to the same one, so threads emitting at once
// do not meet; a flush sends what all of them hold in one call per class.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "services/metrics/batch_pool.h"
#include "services/metrics/sender.h"
#include "services/metrics/tags.h"

namespace qarn::metrics {

// NoInlineSends: while one lives on a thread, full batches are queued even
// in blocking mode. The periodic flush runs on the process's shared
// scheduler thread and holds one, so no tick ever waits for a socket.
class NoInlineSends {
 public:
  NoInlineSends();
  ~NoInlineSends();
  NoInlineSends(const NoInlineSends&) = delete;
  NoInlineSends& operator=(const NoInlineSends&) = delete;
  static bool Active();

 private:
  bool prev_;
};

// Samples the metrics clients of the process dropped before sending: a
// batch the full queue refused, or one still waiting when its client went.
uint64_t DroppedSamples();

// StripeLock guards one batch under construction. The thread that appends
// to the batch is nearly always the only one that takes it (a flush takes
// it now and then, briefly), so taking it is one exchange and releasing it
// one store; a waiter spins a little, then yields.
class StripeLock {
 public:
  void lock() {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    Wait();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  void Wait();
  std::atomic<bool> held_{false};
};

// SampleSlot is a thread's note of where its record of one counter identity
// sits in the batch the thread appends to, so that the next sample of that
// identity is added to the record instead of appended beside it (the sender
// sums them the same way). Any change to the batch other than an append
// makes every note of it stale.
struct SampleSlot {
  const void* stripe = nullptr;
  uint64_t gen = 0;
  uint32_t index = 0;
};

class MetricCache {
 public:
  explicit MetricCache(SenderInterface* s, AsyncQueue* q = &ProcessQueue()) : s_(s), q_(q) {}
  // Stops the cache's own sender (waiting for the batch it is sending).
  ~MetricCache();
  MetricCache(const MetricCache&) = delete;
  MetricCache& operator=(const MetricCache&) = delete;

  // Send adds one sample to the calling thread's batch. When that batch
  // reaches kBatchSize it is detached and dispatched; fails with "emit
  // buffer full" when the queue refuses it.
  Status Send(MetricEntity e);
  // Add is Send for a sample given by its parts. A counter-class sample of
  // the identity `slot` notes is added to that record while it is still in
  // the calling thread's batch; otherwise the sample is appended and, for
  // the counter class, `slot` notes where.
  Status Add(int32_t mt, const std::string& prefix, std::string_view name, double v, int64_t ts,
             const std::shared_ptr<const CachedTags>& tt, SampleSlot& slot);
  // Dispatch sends a full batch now (blocking mode, unless NoInlineSends is
  // active) or queues it.
  Status Dispatch(BatchPtr batch);
  // Flush sends both partial batches in the caller's thread.
  void Flush();
  // FlushToSender gathers the partial batches of each class, as Flush does,
  // and hands them (counters first) to the cache's own sender thread, and
  // returns at once. While that sender's queue is full the samples stay where
  // they are; they go with a later flush or, once their batch is full,
  // through the process queue.
  void FlushToSender();

  void SetBlock(bool b) { block_.store(b ? 1 : 0, std::memory_order_relaxed); }
  SenderInterface* sender() const { return s_; }
  // Samples this cache dropped before sending ("emit buffer full").
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Batches handed to the own sender and not yet sent.
  size_t pending() const { return own_.pending(); }

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Entities {
    StripeLock mu;
    uint32_t samples = 0;  // in mm (a merged record counts every sample it holds)
    uint64_t gen = 0;      // advanced whenever records leave mm
    BatchPtr mm;
  };
  using Stripes = std::array<Entities, kStripes>;
  // The stripe of the calling thread (fixed for its life).
  static size_t StripeIndex();
  // Detached under the stripe's lock when `ent` reached kBatchSize samples:
  // gives the stripe a fresh batch and dispatches `full`.
  Status Detached(Entities& ent, BatchPtr full);
  void FlushOne(Stripes& stripes, bool counters, BatchPtr& scratch);
  void HandOver(Stripes& stripes);
  void CountDropped(size_t n);

  SenderInterface* const s_;
  AsyncQueue* const q_;
  std::atomic<uint32_t> block_{0};
  std::atomic<uint64_t> dropped_{0};
  Stripes counters_;
  Stripes others_;
  // The own sender; the destructor stops it while the sender `s_` (owned by
  // the client, which destroys this cache first) still exists.
  SendQueue own_;
};

}  // namespace qarn::metrics
