#include <windows.h>

#include <time.h>

#include "platform/local_time.h"

namespace qarn::platform {

int32_t LocalUtcOffsetSeconds(int64_t unix_seconds) {
  _tzset();
  __time64_t t = unix_seconds;
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local civil time read back as if it were UTC differs from the
  // instant by exactly the offset in force then.
  __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int32_t>(as_utc - t);
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace qarn::platform
