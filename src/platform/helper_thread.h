// HelperThread: one thread beside the caller that runs the jobs it is given,
// in order, for a one-shot process that wants independent work done while
// its main thread works on. A job waited for before the thread has started
// it runs on the waiting thread instead, so jobs must not rely on running
// after the ones queued before them.
//
// Nothing waits for the thread at exit and nothing it does may outlive the
// process usefully: a job must own what it works on (capture shared state,
// never the caller's stack), and a caller that no longer needs a result just
// drops the job's handle. When the last HelperThread handle goes away the
// thread runs what was already queued and ends.
#pragma once

#include <functional>
#include <memory>

namespace qarn::platform {

// HelperJob is the handle of one queued job.
class HelperJob {
 public:
  HelperJob() = default;  // a job that is already done

  // Wait returns once the job has run (at once for a default handle). A job
  // the thread has not started yet it runs itself, on the caller's thread;
  // for one under way it spins for up to 2 ms before it sleeps.
  void Wait() const;

  struct State;

 private:
  friend class HelperThread;
  explicit HelperJob(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class HelperThread {
 public:
  // A default HelperThread has no thread: Run runs each job at once, on the
  // caller's thread.
  HelperThread() = default;

  // Start starts the thread. Where no thread can be started the result runs
  // jobs on the caller's thread, like a default one.
  static HelperThread Start(const char* name);

  HelperThread(HelperThread&&) noexcept = default;
  HelperThread& operator=(HelperThread&& other) noexcept;
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread();

  // Run queues `job` behind the jobs before it. An exception escaping the
  // job ends that job only; it is written to standard error as one line
  // naming the thread.
  HelperJob Run(std::function<void()> job);

  // Close lets the thread end once its queue is empty (the destructor does
  // the same). Run after Close runs the job on the caller's thread.
  void Close();

  // WaitIdle returns once every job queued so far has run or been taken
  // over by a waiter, Close or not; for a caller that must not outlive what
  // its jobs use (a test program's exit, say).
  void WaitIdle() const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

}  // namespace qarn::platform
