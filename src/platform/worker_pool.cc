/*
 * Hands out the items of a batch one by one from a shared counter under one mutex. Run publishes a
 * batch, wakes the helpers, works as worker 0 and then waits until finished_ reaches items_.
 */
#include "platform/worker_pool.h"

namespace qarn::platform {

WorkerPool::WorkerPool(unsigned threads) {
  // With 0 or 1 threads there are no helpers, and Run does every item on the caller.
  for (unsigned w = 1; w < threads; ++w) helpers_.emplace_back([this, w] { Work(w); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

// Drain takes items until none are left; called with mu_ unlocked.
void WorkerPool::Drain(unsigned worker) {
  std::unique_lock lock(mu_);
  while (next_ < items_) {
    const size_t item = next_++;
    const auto* fn = fn_;
    lock.unlock();
    (*fn)(worker, item);
    lock.lock();
    if (++finished_ == items_) done_.notify_all();
  }
}

void WorkerPool::Work(unsigned worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Comparing batch numbers keeps a helper from rejoining a batch it has already drained.
      wake_.wait(lock, [&] { return stop_ || batch_ != seen; });
      if (stop_) return;
      seen = batch_;
    }
    Drain(worker);
  }
}

void WorkerPool::Run(size_t n, const std::function<void(unsigned, size_t)>& fn) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    fn_ = &fn;
    items_ = n;
    next_ = 0;
    finished_ = 0;
    ++batch_;
  }
  wake_.notify_all();
  Drain(0);
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished_ == items_; });
  fn_ = nullptr;
}

}  // namespace qarn::platform
