/*
 * Puts a local-time stamp before a text, ends the line with a newline if needed and passes it to
 * WriteStderr in one call.
 */
#include "platform/notice.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/local_time.h"
#include "platform/stdio.h"

namespace qarn::platform {

void WriteStderrNotice(std::string_view text) {
  const CivilTime t = LocalTime(std::chrono::system_clock::now());
  // Six ints of at most 11 characters and six separators need 72 bytes plus the NUL, so nothing is
  // cut.
  char stamp[80];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                              t.minute, t.second);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  WriteStderr(line);
}

}  // namespace qarn::platform
