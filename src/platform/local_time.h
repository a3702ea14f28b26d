// The local time zone and local civil time, as the operating system reports
// them.
#pragma once

#include <chrono>
#include <cstdint>

namespace qarn::platform {

// LocalUtcOffsetSeconds returns the offset from UTC, in seconds east of UTC,
// that the local time zone applies at the instant `unix_seconds`.
int32_t LocalUtcOffsetSeconds(int64_t unix_seconds);

// Local civil time of `t` in the process's time zone, as log names and
// records carry it.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millisecond = 0;
  int year_day = 0;  // 0..365
};
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// CurrentProcessId returns the id of the running process.
int64_t CurrentProcessId();

}  // namespace qarn::platform
