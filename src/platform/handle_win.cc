/*
 * Closes OsHandle's raw value through CloseHandle on Windows.
 */
#include <windows.h>

#include "platform/handle.h"

namespace qarn::platform {

void OsHandle::Close() {
  // The exchange empties raw_, so the destructor cannot close it twice.
  if (raw_ != kInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(raw_, kInvalid)));
}

}  // namespace qarn::platform
