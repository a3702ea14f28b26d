#include "services/logs/time_date.h"

#include <atomic>
#include <chrono>

#include "platform/local_time.h"

namespace qarn::logs {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day;
};

// civilFromDays converts days since 1970-01-01 to a proleptic Gregorian date
// (the era-based method: 400-year cycles of 146097 days).
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void two(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The offset lives in one word so that readers on other threads need no lock:
// 0 before the capture, then the five bytes under a marker bit.
std::atomic<uint64_t> g_zone{0};
const char g_zone_text[5] = {'+', '0', '0', '0', '0'};

}  // namespace

LogTime LogTime::Now() {
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return LogTime{ns, platform::LocalUtcOffsetSeconds(floorDiv(ns, 1000000000))};
}

TimeDateText timeDate(const LogTime& t, bool includeZone) {
  const int64_t local_ms = floorDiv(t.unix_nanos, 1000000) + int64_t{t.utc_offset_seconds} * 1000;
  const int64_t days = floorDiv(local_ms, 86400000);
  const int64_t ms_of_day = local_ms - days * 86400000;
  const Civil c = civilFromDays(days);

  TimeDateText out;
  char* p = out.bytes.data();
  const unsigned year = static_cast<unsigned>(((c.year % 10000) + 10000) % 10000);
  two(p, year / 100);
  two(p + 2, year % 100);
  p[4] = '-';
  two(p + 5, c.month);
  p[7] = '-';
  two(p + 8, c.day);
  p[10] = ' ';
  const unsigned secs = static_cast<unsigned>(ms_of_day / 1000);
  two(p + 11, secs / 3600);
  p[13] = ':';
  two(p + 14, secs / 60 % 60);
  p[16] = ':';
  two(p + 17, secs % 60);
  p[19] = ',';
  const unsigned ms = static_cast<unsigned>(ms_of_day % 1000);
  p[20] = static_cast<char>('0' + ms / 100);
  two(p + 21, ms % 100);
  out.size = 23;
  if (includeZone) {
    std::string_view z = LocalZoneOffset();
    for (size_t i = 0; i < 5; ++i) p[23 + i] = z[i];
    out.size = 28;
  }
  return out;
}

std::array<char, 5> FormatZoneOffset(int32_t offset_seconds) {
  std::array<char, 5> out{};
  int64_t s = offset_seconds;
  out[0] = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  const unsigned minutes = static_cast<unsigned>(s / 60);
  two(out.data() + 1, minutes / 60 % 100);
  two(out.data() + 3, minutes % 60);
  return out;
}

void CaptureLocalZoneOffset() {
  auto now = std::chrono::system_clock::now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto text = FormatZoneOffset(platform::LocalUtcOffsetSeconds(secs));
  uint64_t packed = 1;  // marks "captured"
  for (char ch : text) packed = packed << 8 | static_cast<unsigned char>(ch);
  g_zone.store(packed, std::memory_order_release);
}

std::string_view LocalZoneOffset() {
  // Each call unpacks the word into a thread's own copy, so a capture on
  // another thread cannot tear the text being read.
  thread_local char text[5];
  uint64_t packed = g_zone.load(std::memory_order_acquire);
  if (packed == 0) return {g_zone_text, 5};
  for (int i = 4; i >= 0; --i) {
    text[i] = static_cast<char>(packed & 0xFF);
    packed >>= 8;
  }
  return {text, 5};
}

}  // namespace qarn::logs
