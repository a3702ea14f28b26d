/*
 * Runs one callable on its own thread.
 */
#include "platform/side_task.h"

#include <utility>

namespace qarn::platform {

SideTask::SideTask(std::function<void()> fn) : thread_(std::move(fn)) {}

SideTask::~SideTask() { Join(); }

void SideTask::Join() {
  // Joining twice would throw std::system_error.
  if (thread_.joinable()) thread_.join();
}

}  // namespace qarn::platform
