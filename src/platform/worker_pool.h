// A fixed set of threads for data-parallel work (sealing and opening large
// artifacts chunk by chunk), so no other code starts threads of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/processors.h"

namespace qarn::platform {

// WorkerPool runs batches of independent items on `threads` threads: the
// caller's own and threads - 1 helpers started once and joined when the pool
// is destroyed. One batch runs at a time.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Run calls fn(worker, item) for every item in [0, n), each exactly once,
  // spread over the pool; `worker` (0 .. size() - 1) tells which thread runs
  // the call, so per-thread state can be indexed by it. Returns when every
  // call has returned. fn must not throw.
  void Run(size_t n, const std::function<void(unsigned worker, size_t item)>& fn);

 private:
  void Work(unsigned worker);
  void Drain(unsigned worker);

  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void(unsigned, size_t)>* fn_ = nullptr;
  size_t items_ = 0;
  size_t next_ = 0;       // the next item to hand out
  size_t finished_ = 0;   // items whose call has returned
  uint64_t batch_ = 0;    // counts batches, so a helper joins each once
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace qarn::platform
