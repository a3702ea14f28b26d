/*
 * Recycles sample batches and moves full ones from emitting threads to background senders. A batch
 * comes from GetBatch, is filled, travels through an AsyncQueue to a worker, and RunTask sends it
 * and gives it back through PutBatch. The pool and the queue have separate locks, and neither is
 * held while a sender runs.
 */
#include "metrics/batch_pool.h"

#include <mutex>

#include "metrics/sender.h"
#include "platform/background.h"

namespace qarn::metrics {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<BatchPtr> free;
};
Pool& ThePool() {
  // Never destroyed, so a worker still running at process exit can return its batch.
  static auto* p = new Pool();
  return *p;
}
// Enough for every client's two batches under construction and a busy queue;
// more than that is freed rather than hoarded.
constexpr size_t kMaxPooled = 64;

}  // namespace

BatchPtr GetBatch() {
  {
    std::lock_guard lock(ThePool().mu);
    if (!ThePool().free.empty()) {
      BatchPtr b = std::move(ThePool().free.back());
      ThePool().free.pop_back();
      return b;
    }
  }
  auto b = std::make_unique<MetricEntities>();
  b->reserve(kBatchSize);
  return b;
}

void PutBatch(BatchPtr b) {
  if (!b) return;
  // Clearing before the lock keeps the destruction of samples out of the critical section.
  b->clear();
  std::lock_guard lock(ThePool().mu);
  if (ThePool().free.size() < kMaxPooled) ThePool().free.push_back(std::move(b));
}

bool AsyncQueue::TryPush(AsyncTask task) {
  if (startConsumers_ != nullptr) std::call_once(started_, startConsumers_);
  {
    std::lock_guard lock(mu_);
    // The task was taken by value, so a refused batch is destroyed here and the caller cannot
    // retry it.
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool AsyncQueue::Pop(std::stop_token stop, AsyncTask* out) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate's value, so after a stop request queued tasks are still handed
  // out; false comes only once the queue is empty.
  if (!cv_.wait(lock, stop, [&] { return !q_.empty(); })) return false;
  *out = std::move(q_.front());
  q_.pop_front();
  return true;
}

size_t AsyncQueue::size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

void AsyncQueue::RunTask(AsyncTask& task) {
  if (!task.entities) return;
  if (!task.entities->empty() && task.sender != nullptr) {
    // The first sample decides for the whole batch, so a batch must not mix counters with other
    // classes.
    if (IsCounterClass(task.entities->front().mt)) {
      task.sender->SendCounter(*task.entities);
    } else {
      task.sender->Send(*task.entities);
    }
  }
  PutBatch(std::move(task.entities));
}

AsyncQueue& ProcessQueue() {
  static auto* q = new AsyncQueue(AsyncQueue::kCapacity, StartQueueWorkers);
  return *q;
}

void StartQueueWorkers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 4; i++) {
      platform::StartBackgroundTask("metrics sender", [](std::stop_token stop) {
        AsyncTask task;
        while (ProcessQueue().Pop(stop, &task)) AsyncQueue::RunTask(task);
      });
    }
  });
}

}  // namespace qarn::metrics
