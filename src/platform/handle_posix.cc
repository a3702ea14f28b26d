/*
 * Closes OsHandle's descriptor on POSIX systems.
 */
#include <unistd.h>

#include "platform/handle.h"

namespace qarn::platform {

void OsHandle::Close() {
  // raw_ becomes kInvalid first, so closing again does nothing.
  if (raw_ != kInvalid) ::close(static_cast<int>(std::exchange(raw_, kInvalid)));
}

}  // namespace qarn::platform
