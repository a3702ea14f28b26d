// MetricCache collects a client's samples into two batches (counter class
// and the rest) and hands full batches to the sender.
#pragma once

#include <atomic>
#include <mutex>

#include "common/error.h"
#include "metrics/batch_pool.h"
#include "metrics/sender.h"

namespace qarn::metrics {

class MetricCache {
 public:
  explicit MetricCache(SenderInterface* s, AsyncQueue* q = &ProcessQueue()) : s_(s), q_(q) {}
  MetricCache(const MetricCache&) = delete;
  MetricCache& operator=(const MetricCache&) = delete;

  // Send adds one sample. When its batch reaches kBatchSize it is detached
  // and dispatched; fails with "emit buffer full" when the queue refuses it.
  Status Send(MetricEntity e);
  // Dispatch sends a full batch now (blocking mode) or queues it.
  Status Dispatch(BatchPtr batch);
  // Flush sends both partial batches in the caller's thread.
  void Flush();

  void SetBlock(bool b) { block_.store(b ? 1 : 0, std::memory_order_relaxed); }
  SenderInterface* sender() const { return s_; }

 private:
  struct Entities {
    std::mutex mu;
    BatchPtr mm;
  };
  void FlushOne(Entities& ent, bool counters, BatchPtr& scratch);

  SenderInterface* const s_;
  AsyncQueue* const q_;
  std::atomic<uint32_t> block_{0};
  Entities counters_;
  Entities others_;
};

}  // namespace qarn::metrics
