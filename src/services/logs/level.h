// Log levels: small integers 0 to 6, each with a name used in the line prefix
// and a console colour (an ANSI select-graphic-rendition parameter pair).
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qarn::logs {

enum Level : int {
  LevelTrace = 0,
  LevelDebug = 1,
  LevelInfo = 2,
  LevelNotice = 3,
  LevelWarn = 4,
  LevelError = 5,
  LevelFatal = 6,
};

inline constexpr std::array<std::string_view, 7> kLevelNames = {"Trace", "Debug", "Info", "Notice",
                                                                 "Warn",  "Error", "Fatal"};
inline constexpr std::array<std::string_view, 7> kLevelColors = {"1;34", "1;34", "1;36", "1;32",
                                                                  "1;33", "1;31", "1;35"};

// A level outside 0 to 6 has neither name nor colour. Asking for one is a
// fault of the record, raised as std::out_of_range so that the logger's worker
// can drop that record and carry on.
inline std::string_view LevelName(int level) {
  if (level < 0 || level >= static_cast<int>(kLevelNames.size()))
    throw std::out_of_range("level " + std::to_string(level) + " has no name");
  return kLevelNames[static_cast<size_t>(level)];
}
inline std::string_view LevelColor(int level) {
  if (level < 0 || level >= static_cast<int>(kLevelColors.size()))
    throw std::out_of_range("level " + std::to_string(level) + " has no colour");
  return kLevelColors[static_cast<size_t>(level)];
}

}  // namespace qarn::logs
