// Files that logs append to, the symbolic link that names the current one,
// and the local civil time that log names and records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::platform {

// AppendFile is a file opened for appending (created with `perm` before the
// umask when missing). Move-only; closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> Open(const std::string& path, unsigned perm);
  // Writes all of `data` ("write PATH: ..." on failure).
  Status Write(ByteView data);
  void Close();
  bool is_open() const { return handle_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  intptr_t handle_ = -1;  // opaque system handle
  std::string path_;
};

// ReplaceWithSymlink makes `link_path` a symbolic link to `target`, replacing
// whatever was there in one step (a link made beside it, renamed over it).
Status ReplaceWithSymlink(const std::string& target, const std::string& link_path);

// Local civil time of `t` in the process's time zone.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int millisecond = 0;
  int year_day = 0;  // 0..365
};
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// HasEnv tells whether the environment variable is set (even to "").
bool HasEnv(const char* name);

}  // namespace qarn::platform
