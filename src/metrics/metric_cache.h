// MetricCache collects a client's samples into batches (counter class and
// the rest) and hands full batches to the sender. Each class has several
// batches under construction, each with its own lock on a line of its own,
// and a thread always appends to the same one, so threads emitting at once
// do not meet; a flush sends what all of them hold in one call per class.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "common/error.h"
#include "metrics/batch_pool.h"
#include "metrics/sender.h"
#include "metrics/tags.h"

namespace qarn::metrics {

class MetricCache {
 public:
  explicit MetricCache(SenderInterface* s, AsyncQueue* q = &ProcessQueue()) : s_(s), q_(q) {}
  MetricCache(const MetricCache&) = delete;
  MetricCache& operator=(const MetricCache&) = delete;

  // Send adds one sample to the calling thread's batch. When that batch
  // reaches kBatchSize it is detached and dispatched; fails with "emit
  // buffer full" when the queue refuses it.
  Status Send(MetricEntity e);
  // Dispatch sends a full batch now (blocking mode) or queues it.
  Status Dispatch(BatchPtr batch);
  // Flush sends both partial batches in the caller's thread.
  void Flush();

  void SetBlock(bool b) { block_.store(b ? 1 : 0, std::memory_order_relaxed); }
  SenderInterface* sender() const { return s_; }

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Entities {
    std::mutex mu;
    BatchPtr mm;
  };
  using Stripes = std::array<Entities, kStripes>;
  // The stripe of the calling thread (fixed for its life).
  static size_t StripeIndex();
  void FlushOne(Stripes& stripes, bool counters, BatchPtr& scratch);

  SenderInterface* const s_;
  AsyncQueue* const q_;
  std::atomic<uint32_t> block_{0};
  Stripes counters_;
  Stripes others_;
};

}  // namespace qarn::metrics
