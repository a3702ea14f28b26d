// Reusable batches of samples, and the process-wide queue of batches
// waiting for the four sending workers.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "services/metrics/entity.h"

namespace qarn::metrics {

class SenderInterface;

using BatchPtr = std::unique_ptr<MetricEntities>;

// GetBatch returns an empty batch with room for kBatchSize samples;
// PutBatch empties it and keeps it for reuse.
BatchPtr GetBatch();
void PutBatch(BatchPtr b);

// The samples a batch stands for: merged counter records count every
// sample summed into them.
size_t SampleCount(const MetricEntities& batch);

struct AsyncTask {
  SenderInterface* sender = nullptr;
  BatchPtr entities;
};

// AsyncQueue is a bounded queue: producers never wait (a full queue refuses
// the task), consumers wait for work.
class AsyncQueue {
 public:
  static constexpr size_t kCapacity = 1000;
  // `startConsumers`, when given, runs once, on the first push: a process
  // that never queues anything never starts the threads that would serve it.
  explicit AsyncQueue(size_t capacity = kCapacity, void (*startConsumers)() = nullptr)
      : capacity_(capacity), startConsumers_(startConsumers) {}

  bool TryPush(AsyncTask task);
  // Pop waits for a task; returns false when `stop` is requested first.
  bool Pop(std::stop_token stop, AsyncTask* out);
  size_t size() const;

  // RunTask sends the task's batch (through SendCounter when its first
  // sample is of the counter class) and returns the batch to the pool.
  static void RunTask(AsyncTask& task);

 private:
  const size_t capacity_;
  void (*const startConsumers_)();
  std::once_flag started_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<AsyncTask> q_;
};

AsyncQueue& ProcessQueue();

// SendQueue is one client's own sender: a thread, started with the first
// batch it is given, that sends the batches of the periodic flush in the
// order they came. The periodic flush runs on the process's shared
// scheduler thread, which must never wait for a socket, so it only hands
// batches over. The queue is bounded: a full queue refuses a batch and the
// caller keeps it. The thread holds only the queue's own state, never the
// owner, and waits without a stop token (so no stop callback is involved).
class SendQueue {
 public:
  static constexpr size_t kCapacity = 4;
  explicit SendQueue(size_t capacity = kCapacity);
  // Stops the thread (see Stop).
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // TryPush queues `batch` for `sender`; only on success is `batch` taken.
  bool TryPush(SenderInterface* sender, BatchPtr& batch);
  // Stop refuses later batches, drops the waiting ones and waits for the
  // batch being sent (each write has a deadline). Returns the samples dropped.
  size_t Stop();
  // Batches waiting or being sent.
  size_t pending() const;
  // Whether a TryPush now would be taken.
  bool HasRoom() const;

 private:
  struct State;
  static void Serve(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

// StartQueueWorkers starts the four detached workers that serve the
// process queue for the life of the process (once; later calls do nothing).
// The process queue calls it itself on its first push.
void StartQueueWorkers();

}  // namespace qarn::metrics
