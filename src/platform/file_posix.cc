/*
 * Carries out file operations with POSIX calls and turns failures into errors that name the
 * operation and the path. Functions that take a path refuse an embedded NUL before any system
 * call, and files are held in an OsHandle so that early returns close them. A FileReplacer goes
 * from Create through Write and SetPermissions to Commit, and its temp_ records whether a
 * temporary file still has to be renamed or removed. An empty temp_ means writing in place or
 * nothing left to clean up.
 */
#include "platform/file.h"

#include "platform/os_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <utility>

namespace qarn::platform {
namespace {

// BadPath rejects a path holding a NUL byte: the system call would stop at
// the NUL and act on a different, shorter path.
bool BadPath(const std::string& path) { return path.find('\0') != std::string::npos; }

// Fd is the descriptor of an OsHandle.
int Fd(const OsHandle& h) { return static_cast<int>(h.raw()); }

// OpenFile opens `path` close-on-exec; the handle is invalid on failure and
// errno tells why.
OsHandle OpenFile(const std::string& path, int flags, FileMode mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  return fd < 0 ? OsHandle() : OsHandle(fd);
}

}  // namespace

Result<FileReader> FileReader::Open(const std::string& path) {
  if (BadPath(path)) return Fail(InvalidPathError("open", path));
  OsHandle file = OpenFile(path, O_RDONLY);
  if (!file.valid()) return Fail(PathError("open", path, LastOsCode()));
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return Fail(PathError("stat", path, LastOsCode()));
  std::optional<uint64_t> size;
  // Only a regular file has a meaningful st_size; for pipes and devices the size stays unset.
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return FileReader(std::move(file), path, size);
}

Result<size_t> FileReader::Read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(Fd(file_), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means a signal arrived before any byte was read, so the call is simply repeated.
    if (errno != EINTR) return Fail(PathError("read", path_, LastOsCode()));
  }
}

// Sizes the result from fstat but trusts only read for the end, as the file may grow or shrink
// meanwhile. A 100-byte file takes one read of 100 and a probe that returns 0. If the probe finds
// 10 more bytes, len becomes 110 and the buffer grows to 64 KiB for the next read.
Result<Bytes> ReadFile(const std::string& path) {
  if (BadPath(path)) return Fail(InvalidPathError("open", path));
  OsHandle file = OpenFile(path, O_RDONLY);
  if (!file.valid()) return Fail(PathError("open", path, LastOsCode()));
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return Fail(PathError("stat", path, LastOsCode()));
  Bytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t len = 0;
  for (;;) {
    if (len == out.size() && len != 0) {
      // Full at the size fstat gave: a small read confirms the end, so the
      // usual file is never regrown (a copy and a zero-fill of its size).
      uint8_t probe[512];
      ssize_t n = ::read(Fd(file), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, LastOsCode()));
      }
      if (n == 0) break;
      out.insert(out.end(), probe, probe + n);
      len += static_cast<size_t>(n);
    }
    // Pipes and files reporting size 0 start here with 64 KiB. The resize also keeps the read
    // length above zero; otherwise a result of 0 would not prove the end of the file.
    if (len == out.size()) out.resize(std::max<size_t>(out.size() * 2, 64 * 1024));
    ssize_t n = ::read(Fd(file), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, LastOsCode()));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // Cuts off the zero-filled space past the last byte read.
  out.resize(len);
  return out;
}

Status WriteFile(const std::string& path, ByteView data, FileMode perm, bool sync) {
  if (BadPath(path)) return Fail(InvalidPathError("open", path));
  OsHandle file = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!file.valid()) return Fail(PathError("open", path, LastOsCode()));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(Fd(file), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, LastOsCode()));
    }
    // write may accept only part of the data, so the loop goes on from the new offset.
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(Fd(file)) != 0) return Fail(PathError("sync", path, LastOsCode()));
  // Closed by hand because close can report a late write error; release gives up the descriptor
  // first so the handle does not close it again.
  if (::close(static_cast<int>(file.release())) != 0) return Fail(PathError("close", path, LastOsCode()));
  return {};
}

Result<FileMode> PermissionBits(const std::string& path) {
  if (BadPath(path)) return Fail(InvalidPathError("stat", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, LastOsCode()));
  return static_cast<FileMode>(st.st_mode & 07777);
}

// Creates parents first by recursion. For /a/b/c with only /a present, the call for /a/b finds /a
// and makes /a/b, then /a/b/c is made here. An existing directory, or a link to one, succeeds at
// once and keeps its mode.
Status MkdirAll(const std::string& dir, FileMode perm) {
  if (BadPath(dir)) return Fail(InvalidPathError("mkdir", dir));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = Dir(dir);
  // Ends the recursion at the root, at "." and wherever Dir returns its own input.
  if (parent != dir && parent != "." && !(parent.size() == 1 && IsSeparator(parent[0]))) {
    if (auto s = MkdirAll(parent, perm); !s) return s;
  }
  // Another process may create the directory after the stat above, so EEXIST is not a failure.
  if (::mkdir(dir.c_str(), perm) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, LastOsCode()));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (BadPath(from) || BadPath(to)) return Fail(InvalidPathError("rename", from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", from + " " + to, LastOsCode()));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (BadPath(path)) return Fail(InvalidPathError("remove", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, LastOsCode()));
  return {};
}

Status SyncDir(const std::string& dir) {
  if (BadPath(dir)) return Fail(InvalidPathError("open", dir));
  // O_DIRECTORY makes the open fail for anything but a directory.
  OsHandle file = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!file.valid()) return Fail(PathError("open", dir, LastOsCode()));
  if (::fsync(Fd(file)) != 0) return Fail(PathError("sync", dir, LastOsCode()));
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  if (BadPath(dir)) return Fail(InvalidPathError("open", dir));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, LastOsCode()));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be 0 before the call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type, so lstat is asked. If that fails, for instance
      // because the entry has just vanished, it is listed as no directory.
      auto r = IsDirNoFollow(Join(dir, name));
      is_dir = r && *r;
    }
    out.push_back({std::move(name), is_dir});
    // The lstat above may have left an errno that would look like a readdir failure.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<bool> IsDirNoFollow(const std::string& path) {
  if (BadPath(path)) return Fail(InvalidPathError("lstat", path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, LastOsCode()));
  return S_ISDIR(st.st_mode);
}

// Blocks until the lock is free. The file is created if missing and never truncated or removed
// here; only the lock on its open descriptor matters.
Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  if (BadPath(lock_path)) return Fail(InvalidPathError("open", lock_path));
  OsHandle file = OpenFile(lock_path, O_RDWR | O_CREAT, 0644);
  if (!file.valid()) return Fail(PathError("open", lock_path, LastOsCode()));
  while (::flock(Fd(file), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("lock", lock_path, LastOsCode()));
  }
  return FileLock(std::move(file));
}

Result<FileReplacer> FileReplacer::Create(const std::string& target, FileMode perm) {
  if (BadPath(target)) return Fail(InvalidPathError("open", target));
  std::string real = target;
  struct stat st {};
  // A target that cannot be examined, usually because it does not exist yet, skips this block, and
  // the temporary file is placed beside the given path.
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // Nothing can be renamed over a device or a pipe: write it in place.
      OsHandle file = OpenFile(target, O_WRONLY | O_TRUNC);
      if (!file.valid()) return Fail(PathError("open", target, LastOsCode()));
      // The empty temp makes Commit skip the flush and the rename, and the destructor skip the
      // unlink.
      return FileReplacer(std::move(file), target, "");
    }
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      // Replace the file the link names, not the link.
      char* resolved = ::realpath(target.c_str(), nullptr);
      if (resolved == nullptr) return Fail(PathError("open", target, LastOsCode()));
      real = resolved;
      std::free(resolved);
    }
  }
  // A name of our own in the same directory (so the rename stays within one
  // file system), created exclusively so no other file is ever reused.
  const std::string stem = Join(Dir(real), "." + Base(real) + ".tmp-" + std::to_string(::getpid()) + "-");
  // Shared by all threads, so names differ within the process while the pid separates processes.
  // For out.txt, pid 42 and count 0 the name is .out.txt.tmp-42-0.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = stem + std::to_string(counter.fetch_add(1));
    OsHandle file = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (file.valid()) return FileReplacer(std::move(file), real, std::move(temp));
    // A name already taken, perhaps left by an earlier process with the same pid, moves on to the
    // next number; other errors would only repeat.
    if (errno != EEXIST) return Fail(PathError("open", target, LastOsCode()));
  }
  return Fail(PathError("open", target, EEXIST));
}

// temp_ must end up empty in the source, which a plain string move does not promise; otherwise its
// destructor would delete the file the new object is still writing.
FileReplacer::FileReplacer(FileReplacer&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())) {}

FileReplacer::~FileReplacer() {
  file_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<size_t> FileReplacer::Write(ByteView in) {
  size_t off = 0;
  while (off < in.size()) {
    ssize_t n = ::write(Fd(file_), in.data() + off, in.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", target_, LastOsCode()));
    }
    off += static_cast<size_t>(n);
  }
  return off;
}

// Acts on the open descriptor, so it must come before Commit, which gives that up.
Status FileReplacer::SetPermissions(FileMode perm) {
  if (::fchmod(Fd(file_), static_cast<mode_t>(perm & 07777)) != 0) {
    return Fail(PathError("chmod", target_, LastOsCode()));
  }
  return {};
}

// The order matters: contents are flushed before the rename makes them visible under the target's
// name. On any failure temp_ stays set, so the destructor removes the temporary file and the old
// target remains.
Status FileReplacer::Commit() {
  // A device or pipe written in place cannot be flushed (fsync fails there).
  if (!temp_.empty()) {
    while (::fsync(Fd(file_)) != 0) {
      if (errno != EINTR) return Fail(PathError("sync", target_, LastOsCode()));
    }
  }
  if (::close(static_cast<int>(file_.release())) != 0) return Fail(PathError("close", target_, LastOsCode()));
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return Fail(PathError("rename", temp_ + " " + target_, LastOsCode()));
  }
  // The temporary name is gone after the rename, so the destructor must no longer unlink it.
  temp_.clear();
  return {};
}

}  // namespace qarn::platform
