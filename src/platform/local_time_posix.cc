/*
 * Asks the C library for the zone offset and the civil time of an instant.
 */
#include "platform/local_time.h"

#include <time.h>
#include <unistd.h>

namespace qarn::platform {

int32_t LocalUtcOffsetSeconds(int64_t unix_seconds) {
  // localtime_r need not read the zone settings itself.
  tzset();
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  int milli = int(ms % 1000);
  // Division truncates toward zero, so -1 ms gives second 0 and remainder -1, corrected here to
  // second -1 and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   milli, tm.tm_yday};
}

int64_t CurrentProcessId() { return static_cast<int64_t>(getpid()); }

}  // namespace qarn::platform
