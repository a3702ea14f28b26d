// The date-time text of the log line and the local zone offset.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qarn::logs {

// LogTime is a point in time together with the zone it was taken in: the
// calendar fields of a line are those of that zone.
struct LogTime {
  int64_t unix_nanos = 0;       // nanoseconds since 1970-01-01T00:00:00Z
  int32_t utc_offset_seconds = 0;  // east of UTC

  // Now is the current time in the local zone.
  static LogTime Now();
};

// TimeDateText holds the 23 (or, with the zone, 28) bytes of timeDate.
struct TimeDateText {
  std::array<char, 28> bytes{};
  size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

// timeDate renders "YYYY-MM-DD hh:mm:ss,mmm" (milliseconds truncated), plus
// the five bytes of LocalZoneOffset() when `includeZone`. Every digit is
// computed directly; years outside 0 to 9999 are not supported (only their
// last four digits are written).
TimeDateText timeDate(const LogTime& t, bool includeZone);

// FormatZoneOffset writes an offset in seconds as "+hhmm" or "-hhmm"
// (seconds of the offset are dropped).
std::array<char, 5> FormatZoneOffset(int32_t offset_seconds);

// CaptureLocalZoneOffset stores the offset of the local zone as it is now;
// LocalZoneOffset returns what was stored ("+0000" before the first capture).
// InitLogging captures it once, at start-up, and it is never re-read, so a
// daylight-saving change later on is not reflected.
void CaptureLocalZoneOffset();
std::string_view LocalZoneOffset();

}  // namespace qarn::logs
