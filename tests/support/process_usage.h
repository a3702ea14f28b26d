// What a process takes of the machine, for tests that bound it: resident
// memory and open descriptors now, and a child's peak resident memory.
#pragma once

#include "common/error.h"
#include "platform/process.h"

namespace qarn::testing {

// Sanitizer runtimes add shadow memory and quarantines to every allocation
// (ASan keeps freed blocks for a long while), so memory bounds only mean
// something in a plain build: under a sanitizer, tests report memory alone.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// ResidentKiB is this process's resident memory now, in KiB; -1 where the
// system does not tell (it is read from /proc).
long ResidentKiB();

// OpenDescriptors is how many descriptors this process has open; -1 where
// the system does not tell.
int OpenDescriptors();

// MeasuredRun is a child's run with its peak resident memory in KiB, -1 when
// it could not be measured.
struct MeasuredRun {
  platform::RunResult run;
  long peakKiB = -1;
};

// RunMeasuringPeak runs a child as platform::RunProcess does and measures
// its peak resident memory: on POSIX systems through /usr/bin/time around
// it (when present), since the rusage of a child started with posix_spawn
// would count this process's own memory, which the child shares until it
// runs its program; on Windows the system reports it from the child's
// process handle.
Result<MeasuredRun> RunMeasuringPeak(const platform::RunOptions& opts);

}  // namespace qarn::testing
