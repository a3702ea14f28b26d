// MetricCache collects a client's samples into two batches (counter class
// and the rest) and hands full batches to the sender.
#pragma once

#include <atomic>
#include <mutex>

#include "common/error.h"
#include "metrics/batch_pool.h"
#include "metrics/sender.h"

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

class MetricCache {
 public:
  explicit MetricCache(SenderInterface* s, AsyncQueue* q = &ProcessQueue()) : s_(s), q_(q) {}
  // Stops the cache's own sender (waiting for the batch it is sending).
  ~MetricCache();
  MetricCache(const MetricCache&) = delete;
  MetricCache& operator=(const MetricCache&) = delete;

  // Send adds one sample. When its batch reaches kBatchSize it is detached
  // and dispatched; fails with "emit buffer full" when the queue refuses it.
  Status Send(MetricEntity e);
  // Dispatch sends a full batch now (blocking mode, unless NoInlineSends is
  // active) or queues it.
  Status Dispatch(BatchPtr batch);
  // Flush sends both partial batches in the caller's thread.
  void Flush();
  // FlushToSender hands both partial batches (counters first) to the
  // cache's own sender thread and returns at once. While that sender's queue
  // is full the samples stay where they are; they go with a later flush or,
  // once their batch is full, through the process queue.
  void FlushToSender();

  void SetBlock(bool b) { block_.store(b ? 1 : 0, std::memory_order_relaxed); }
  SenderInterface* sender() const { return s_; }
  // Samples this cache dropped before sending ("emit buffer full").
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Batches handed to the own sender and not yet sent.
  size_t pending() const { return own_.pending(); }

 private:
  struct Entities {
    std::mutex mu;
    BatchPtr mm;
  };
  void FlushOne(Entities& ent, bool counters, BatchPtr& scratch);
  void HandOver(Entities& ent);
  void CountDropped(size_t n);

  SenderInterface* const s_;
  AsyncQueue* const q_;
  std::atomic<uint32_t> block_{0};
  std::atomic<uint64_t> dropped_{0};
  Entities counters_;
  Entities others_;
  // The own sender; the destructor stops it while the sender `s_` (owned by
  // the client, which destroys this cache first) still exists.
  SendQueue own_;
};

}  // namespace qarn::metrics
