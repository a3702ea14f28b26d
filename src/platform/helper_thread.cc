#include "platform/helper_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/stdio.h"

namespace qarn::platform {

namespace {
constexpr std::chrono::microseconds kSpin{2000};
}  // namespace

struct HelperJob::State {
  const char* name = "";
  std::function<void()> job;   // run by whoever claims it first
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ran{false};  // set under mu, read by Wait's spin without it
};

struct HelperThread::Queue {
  const char* name = "";
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<HelperJob::State>> jobs;
  bool closed = false;
  unsigned busy = 0;  // jobs the thread has taken and not finished
  std::condition_variable idle;
};

namespace {

void runJob(const char* name, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    WriteStderr(std::string("helper thread ") + name + ": " + e.what() + "\n");
  } catch (...) {
    WriteStderr(std::string("helper thread ") + name + ": unknown exception\n");
  }
}

void finish(HelperJob::State& s) {
  {
    std::lock_guard lock(s.mu);
    s.ran.store(true, std::memory_order_release);
  }
  s.cv.notify_all();
}

// claimAndRun runs the job when this thread is the first to claim it.
bool claimAndRun(HelperJob::State& s) {
  if (s.claimed.exchange(true, std::memory_order_acq_rel)) return false;
  runJob(s.name, s.job);
  s.job = nullptr;  // what the job holds goes before anyone is told it ran
  finish(s);
  return true;
}

void serve(const std::shared_ptr<HelperThread::Queue>& q) {
  for (;;) {
    std::unique_lock lock(q->mu);
    q->cv.wait(lock, [&] { return q->closed || !q->jobs.empty(); });
    if (q->jobs.empty()) return;  // closed and drained
    std::shared_ptr<HelperJob::State> state = std::move(q->jobs.front());
    q->jobs.pop_front();
    ++q->busy;
    lock.unlock();
    (void)claimAndRun(*state);
    state.reset();
    lock.lock();
    if (--q->busy == 0 && q->jobs.empty()) q->idle.notify_all();
  }
}

}  // namespace

void HelperJob::Wait() const {
  if (!state_) return;
  // A job the helper has not started yet is run here: the helper may still
  // be coming up, or be asleep, and a thread's wake-up can take longer than
  // the job.
  if (claimAndRun(*state_)) return;
  // A job under way is waited for awake for a while, for the same reason.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; !state_->ran.load(std::memory_order_acquire); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->ran.load(std::memory_order_acquire); });
}

HelperThread HelperThread::Start(const char* name) {
  HelperThread h;
  auto q = std::make_shared<Queue>();
  q->name = name;
  try {
    std::thread([q] { serve(q); }).detach();
  } catch (const std::system_error&) {
    return h;  // no thread: jobs run on the caller's thread
  }
  h.queue_ = std::move(q);
  return h;
}

HelperThread& HelperThread::operator=(HelperThread&& other) noexcept {
  if (this != &other) {
    Close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

HelperThread::~HelperThread() { Close(); }

void HelperThread::Close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->cv.notify_one();
}

void HelperThread::WaitIdle() const {
  if (!queue_) return;
  std::unique_lock lock(queue_->mu);
  queue_->idle.wait(lock, [&] { return queue_->jobs.empty() && queue_->busy == 0; });
}

HelperJob HelperThread::Run(std::function<void()> job) {
  std::shared_ptr<HelperJob::State> state;
  if (queue_) {
    std::lock_guard lock(queue_->mu);
    if (!queue_->closed) {
      state = std::make_shared<HelperJob::State>();
      state->name = queue_->name;
      state->job = std::move(job);
      queue_->jobs.push_back(state);
    }
  }
  if (!state) {
    runJob("inline", job);
    return HelperJob();
  }
  queue_->cv.notify_one();
  return HelperJob(std::move(state));
}

}  // namespace qarn::platform
