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

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  __time64_t secs = ms / 1000;
  int milli = int(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  _localtime64_s(&tm, &secs);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   milli, tm.tm_yday};
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace qarn::platform
