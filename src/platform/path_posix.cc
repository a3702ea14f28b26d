/*
 * Supplies the POSIX side of the shared path cleaning: a single separator, no volumes, and the
 * working directory that makes relative paths absolute.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/path.h"

namespace qarn::platform {

const char kSeparator = '/';

bool IsSeparator(char c) { return c == '/'; }

std::string VolumeName(const std::string&) { return std::string(); }

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Absolute(const std::string& path) {
  if (IsAbsolute(path)) return Clean(path);
  // A working directory longer than this makes getcwd fail, which is returned as an error.
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(OsError("getwd .", LastOsCode()));
  return Join(buf, path);
}

}  // namespace qarn::platform
