/*
 * Recycles sample batches and carries them to their senders without making producers wait for a
 * send. There are two routes: the process-wide AsyncQueue, drained by four shared workers, and a
 * SendQueue with a thread of its own. Both end in RunTask, which sends the batch and gives it back
 * to the pool. Either queue refuses work when full, and what happens to a refused batch is the
 * caller's concern.
 */
#include "services/metrics/batch_pool.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include "services/metrics/sender.h"
#include "services/metrics/settings.h"
#include "platform/background.h"

namespace qarn::metrics {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<BatchPtr> free;
};
// The pool is never destroyed, so a background thread that returns a batch during process exit
// still finds a live mutex.
Pool& ThePool() {
  static auto* p = new Pool();
  return *p;
}
// Enough for every client's two batches under construction and a busy queue;
// more than that is freed rather than hoarded.
constexpr size_t kMaxPooled = 64;

}  // namespace

BatchPtr GetBatch() {
  {
    // The inner scope releases the lock before a new batch is allocated below.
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
  // Clearing before the lock is taken keeps the destruction of the samples out of the critical
  // section.
  b->clear();
  std::lock_guard lock(ThePool().mu);
  if (ThePool().free.size() < kMaxPooled) ThePool().free.push_back(std::move(b));
}

// Three records with samples of 1, 1 and 5 count as 7.
size_t SampleCount(const MetricEntities& batch) {
  size_t n = 0;
  for (const MetricEntity& e : batch) n += e.samples;
  return n;
}

bool AsyncQueue::TryPush(AsyncTask task) {
  // Runs before mu_ is taken and before the capacity check, so the consumers are started even if
  // this first push is then refused.
  if (startConsumers_ != nullptr) std::call_once(started_, startConsumers_);
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

// A stop request ends the wait only when the queue is empty: tasks already queued are still handed
// out, one per call, before false is returned. Both platform branches keep this rule.
bool AsyncQueue::Pop(std::stop_token stop, AsyncTask* out) {
  std::unique_lock lock(mu_);
#if defined(_WIN32)
  // MinGW's libstdc++ can leave the destructor of the stop callback that a
  // stop-token wait registers waiting forever when the stop comes from
  // another thread (see platform::SleepFor); here the wait looks at the
  // token every few milliseconds instead.
  while (q_.empty()) {
    if (stop.stop_requested()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
#else
  if (!cv_.wait(lock, stop, [&] { return !q_.empty(); })) return false;
#endif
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
    // The first record decides for the whole batch, so counter-class records must not share a
    // batch with others. A task without a sender is not sent, but its batch is still recycled.
    if (IsCounterClass(task.entities->front().mt)) {
      task.sender->SendCounter(*task.entities);
    } else {
      task.sender->Send(*task.entities);
    }
  }
  PutBatch(std::move(task.entities));
}

struct SendQueue::State {
  explicit State(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;
  // Shared by the thread waiting for work and by Stop waiting for busy to clear, hence notify_all
  // throughout.
  std::condition_variable cv;
  std::deque<AsyncTask> q;  // guarded by mu
  bool started = false;     // guarded by mu
  bool stopped = false;     // guarded by mu
  bool busy = false;        // guarded by mu: a batch is being sent
};

SendQueue::SendQueue(size_t capacity) : st_(std::make_shared<State>(capacity < 1 ? 1 : capacity)) {}

SendQueue::~SendQueue() { (void)Stop(); }

bool SendQueue::TryPush(SenderInterface* sender, BatchPtr& batch) {
  bool start = false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped || st_->q.size() >= st_->capacity) return false;
    st_->q.push_back(AsyncTask{sender, std::move(batch)});
    start = !st_->started;
    st_->started = true;
  }
  if (start) {
    // The lambda holds its own reference to the state, which therefore outlives the SendQueue if
    // the thread is still finishing. No notify is needed here, since Serve tests the queue before
    // it sleeps.
    platform::StartBackgroundTask("metrics client sender", [st = st_](std::stop_token) { Serve(st); });
  } else {
    st_->cv.notify_all();
  }
  return true;
}

void SendQueue::Serve(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    st->cv.wait(lock, [&] { return st->stopped || !st->q.empty(); });
    if (st->stopped) return;
    AsyncTask task = std::move(st->q.front());
    st->q.pop_front();
    // Set under the same lock as the pop, so Stop cannot see an idle thread while a batch is in
    // its hands, and pending() still counts that batch.
    st->busy = true;
    lock.unlock();
    // An exception must not leave the loop: busy would stay true and Stop would wait forever.
    try {
      AsyncQueue::RunTask(task);
    } catch (const std::exception& e) {
      PrintDiagnostic(std::string("[ERROR] basekit/metrics: send err: ") + e.what());
    } catch (...) {
      PrintDiagnostic("[ERROR] basekit/metrics: send err: unknown exception");
    }
    // After a normal send the pointer is already null and this call does nothing.
    PutBatch(std::move(task.entities));  // when the send threw
    lock.lock();
    st->busy = false;
    st->cv.notify_all();
  }
}

// Once this returns, the thread no longer uses any sender, so senders must live at least until
// then. The batch in flight is not part of the returned count. A second call finds an empty queue
// and returns 0.
size_t SendQueue::Stop() {
  std::deque<AsyncTask> dropped;
  {
    std::unique_lock lock(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->q);
    st_->cv.notify_all();
    st_->cv.wait(lock, [&] { return !st_->busy; });
  }
  size_t samples = 0;
  for (AsyncTask& t : dropped) {
    if (t.entities) samples += SampleCount(*t.entities);
    PutBatch(std::move(t.entities));
  }
  return samples;
}

// The answer is a snapshot; another producer may take the last place before the caller pushes.
bool SendQueue::HasRoom() const {
  std::lock_guard lock(st_->mu);
  return !st_->stopped && st_->q.size() < st_->capacity;
}

size_t SendQueue::pending() const {
  std::lock_guard lock(st_->mu);
  return st_->q.size() + (st_->busy ? 1 : 0);
}

AsyncQueue& ProcessQueue() {
  static auto* q = new AsyncQueue(AsyncQueue::kCapacity, StartQueueWorkers);
  return *q;
}

void StartQueueWorkers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The four workers take from one queue independently, so batches may be sent in a different
    // order than they were pushed.
    for (int i = 0; i < 4; i++) {
      platform::StartBackgroundTask("metrics sender", [](std::stop_token stop) {
        AsyncTask task;
        while (ProcessQueue().Pop(stop, &task)) AsyncQueue::RunTask(task);
      });
    }
  });
}

}  // namespace qarn::metrics
