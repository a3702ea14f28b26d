// The local time zone, as the operating system reports it.
#pragma once

#include <cstdint>

namespace qarn::platform {

// LocalUtcOffsetSeconds returns the offset from UTC, in seconds east of UTC,
// that the local time zone applies at the instant `unix_seconds`.
int32_t LocalUtcOffsetSeconds(int64_t unix_seconds);

// CurrentProcessId returns the id of the running process.
int64_t CurrentProcessId();

}  // namespace qarn::platform
