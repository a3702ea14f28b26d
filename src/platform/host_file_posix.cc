/*
 * Reads a whole file under a byte cap and tests whether a path exists. Type and size are checked
 * with fstat on the open descriptor, so the checks and the reads concern the same file even if the
 * path is replaced meanwhile. Once the file is open, each way out closes the descriptor.
 */
#include "platform/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace qarn::platform {
namespace {

Error hostFileError(const std::string& path, int err) { return PathError("read", path, err); }

Error hostFileError(const std::string& path, const char* cause) {
  Error e("read " + path + ": " + cause, ErrorKind::kIo);
  e.cause = cause;
  return e;
}

}  // namespace

Result<std::string> ReadHostFile(const std::string& path, size_t max_bytes) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return Fail(hostFileError(path, EINVAL));
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(hostFileError(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return Fail(hostFileError(path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(hostFileError(path, "not a regular file"));
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Fail(hostFileError(path, "file too large"));
  }
  // The file may grow between fstat and read: read at most one byte past the
  // cap to tell.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // The spare byte lets an unchanged file reach end of file without a resize. A 100-byte file
    // that keeps growing under a cap of 1000 takes the buffer through 101, 266, 596 and 1001
    // bytes, and a full 1001 ends the loop.
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 64));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(hostFileError(path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > max_bytes) return Fail(hostFileError(path, "file too large"));
  out.resize(got);
  return out;
}

bool PathExists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return !IsNotFound(LastOsCode());
}

}  // namespace qarn::platform
