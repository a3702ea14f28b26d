// One piece of work run beside the caller on a thread of its own, for a
// step that overlaps another (hashing bytes while they are being decoded).
#pragma once

#include <functional>
#include <thread>

namespace qarn::platform {

// SideTask starts `fn` on a new thread at construction; Join waits for it
// to return, and the destructor joins a task not yet joined, so the thread
// never outlives what it uses. fn must not throw.
class SideTask {
 public:
  explicit SideTask(std::function<void()> fn);
  ~SideTask();
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Join returns once fn has returned; later calls return at once.
  void Join();

 private:
  std::thread thread_;
};

}  // namespace qarn::platform
