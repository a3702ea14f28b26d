/*
 * Turns doubles and 64-bit integers into decimal text in a small stack buffer, then appends it or
 * returns only its length. Both kinds share one digit writer that works on unsigned magnitudes,
 * the sign being written before it. A double's whole part comes from truncation to int64, its
 * fraction from the value scaled by 100000.
 */
#include "services/metrics/value_text.h"

#include <cmath>

namespace qarn::metrics {
namespace {

// FormatFloat writes the text into buf (32 bytes is always enough) and
// returns its length.
size_t WriteUnsigned(char* buf, uint64_t v) {
  char tmp[20];
  size_t n = 0;
  // Runs once even for zero, which gives "0"; digits come out lowest first and are reversed below.
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) buf[i] = tmp[n - 1 - i];
  return n;
}

size_t DigitCount(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

constexpr double kTwo63 = 9223372036854775808.0;

size_t FormatFloat(char* buf, double x) {
  // Anything that does not truncate into an int64 (NaN included) is "0".
  if (!(x >= -kTwo63 && x < kTwo63)) {
    buf[0] = '0';
    return 1;
  }
  int64_t i = static_cast<int64_t>(x);
  if (i == INT64_MAX) {
    buf[0] = '0';
    return 1;
  }
  size_t n = 0;
  uint64_t whole;
  if (x < 0 || i < 0) {
    buf[n++] = '-';
    x = -x;
    // Magnitude in unsigned arithmetic: -INT64_MIN does not fit an int64.
    whole = uint64_t(0) - static_cast<uint64_t>(i);
  } else {
    whole = static_cast<uint64_t>(i);
  }
  n += WriteUnsigned(buf + n, whole);
  double scaled = x * 100000.0;
  // From about 9.2e13 the scaled value no longer fits an int64, so only the whole part is written.
  if (!(scaled < kTwo63)) return n;
  int64_t f = static_cast<int64_t>(scaled);
  if (f <= 0) return n;
  int64_t r = f % 100000;
  if (r == 0) return n;
  // d counts the fraction digits left: 2.0625 gives r = 6250, then 625 with d = 4, so one zero
  // goes before 625.
  int d = 5;
  while (r % 10 == 0) {
    r /= 10;
    d--;
  }
  buf[n++] = '.';
  for (int z = d - static_cast<int>(DigitCount(static_cast<uint64_t>(r))); z > 0; z--) buf[n++] = '0';
  n += WriteUnsigned(buf + n, static_cast<uint64_t>(r));
  return n;
}

size_t FormatInt(char* buf, int64_t v) {
  size_t n = 0;
  uint64_t mag = static_cast<uint64_t>(v);
  if (v < 0) {
    buf[n++] = '-';
    mag = uint64_t(0) - mag;
  }
  return n + WriteUnsigned(buf + n, mag);
}

}  // namespace

void AppendFloat64(std::string& out, double x) {
  char buf[32];
  out.append(buf, FormatFloat(buf, x));
}

size_t FloatStrSize(double x) {
  char buf[32];
  return FormatFloat(buf, x);
}

void AppendInt64(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, FormatInt(buf, v));
}

size_t Int64StrSize(int64_t v) {
  char buf[24];
  return FormatInt(buf, v);
}

}  // namespace qarn::metrics
