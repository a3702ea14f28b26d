// AppendFile: a file that records are appended to, such as a log.
#pragma once

#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "platform/handle.h"

namespace qarn::platform {

// AppendFile is a file opened for appending (created with `perm` before the
// umask when missing). Every write lands at the end of the file, even with
// other writers. Move-only; closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&&) noexcept = default;
  AppendFile& operator=(AppendFile&&) noexcept = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static Result<AppendFile> Open(const std::string& path, unsigned perm);
  // Writes all of `data` ("write PATH: ..." on failure).
  Status Write(ByteView data);
  void Close() { handle_.Close(); }
  bool is_open() const { return handle_.valid(); }
  const std::string& path() const { return path_; }

 private:
  OsHandle handle_;
  std::string path_;
};

}  // namespace qarn::platform
