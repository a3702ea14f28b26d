#include "platform/local_time.h"

#include <time.h>
#include <unistd.h>

namespace qarn::platform {

int32_t LocalUtcOffsetSeconds(int64_t unix_seconds) {
  tzset();
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

}  // namespace qarn::platform
