/*
 * Appends to a file through POSIX calls. Open hands the descriptor to an OsHandle, and Write
 * repeats until all bytes are taken.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"
#include "platform/os_error.h"

namespace qarn::platform {

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(perm));
  if (fd < 0) return Fail(PathError("open", path, errno));
  AppendFile f;
  f.handle_ = OsHandle(fd);
  f.path_ = path;
  return f;
}

Status AppendFile::Write(ByteView data) {
  if (!is_open()) return Fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(int(handle_.raw()), data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    // A write may take fewer bytes than asked; other writers' data can land between the pieces.
    data = data.subspan(size_t(n));
  }
  return {};
}

}  // namespace qarn::platform
