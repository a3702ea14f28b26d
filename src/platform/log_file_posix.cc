/*
 * Appends to log files through an owned descriptor, swaps symbolic links and splits instants into
 * local civil time. An AppendFile gets its descriptor from Open and holds it until Close,
 * destruction or a move; -1 marks one that holds none.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/log_file.h"
#include "platform/os_error.h"

namespace qarn::platform {
AppendFile::~AppendFile() { Close(); }

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) {
  // Otherwise both objects would close the same descriptor.
  o.handle_ = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned perm) {
  // O_APPEND puts each write at the current end, even after another process has extended the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(perm));
  if (fd < 0) return Fail(PathError("open", path, errno));
  AppendFile f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Status AppendFile::Write(ByteView data) {
  if (handle_ < 0) return Fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(int(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path_, errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data = data.subspan(size_t(n));
  }
  return {};
}

void AppendFile::Close() {
  if (handle_ >= 0) {
    ::close(int(handle_));
    handle_ = -1;
  }
}

Status ReplaceWithSymlink(const std::string& target, const std::string& link_path) {
  static std::atomic<unsigned> seq{0};
  // symlink refuses an existing name: the process id keeps processes apart, the counter keeps
  // calls within one apart.
  const std::string tmp = link_path + ".lnk" + std::to_string(::getpid()) + "." + std::to_string(seq++);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return Fail(PathError("symlink", tmp, errno));
  // rename replaces the link itself, not the file it points to.
  if (::rename(tmp.c_str(), link_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", link_path, err));
  }
  return {};
}

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  int milli = int(ms % 1000);
  // For -1500 ms the division gives -1 and -500, which becomes second -2 and 500 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   milli, tm.tm_yday};
}

bool HasEnv(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace qarn::platform
