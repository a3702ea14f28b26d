#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qarn::platform {
namespace {

// PathError builds "op path: cause" with the cause in lower case, keeping the
// bare cause apart so callers can report it without the path.
Error PathError(const char* op, const std::string& path, int err) {
  std::string cause = std::strerror(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  Error e(std::string(op) + " " + path + ": " + cause,
          (err == ENOENT || err == ENOTDIR) ? ErrorKind::kNotFound : ErrorKind::kIo);
  e.cause = std::move(cause);
  return e;
}

// BadPath rejects a path holding a NUL byte: the system call would stop at
// the NUL and act on a different, shorter path.
bool BadPath(const std::string& path) { return path.find('\0') != std::string::npos; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

}  // namespace

Result<FileReader> FileReader::Open(const std::string& path) {
  if (BadPath(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  std::optional<uint64_t> size;
  if (S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return FileReader(fd.release(), path, size);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<Bytes> ReadFile(const std::string& path) {
  if (BadPath(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  Bytes out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t len = 0;
  for (;;) {
    if (len == out.size() && len != 0) {
      // Full at the size fstat gave: a small read confirms the end, so the
      // usual file is never regrown (a copy and a zero-fill of its size).
      uint8_t probe[512];
      ssize_t n = ::read(fd.get(), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      out.insert(out.end(), probe, probe + n);
      len += static_cast<size_t>(n);
    }
    if (len == out.size()) out.resize(std::max<size_t>(out.size() * 2, 64 * 1024));
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return out;
}

Status WriteFile(const std::string& path, ByteView data, unsigned perm, bool sync) {
  if (BadPath(path)) return Fail(PathError("open", path, EINVAL));
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) return Fail(PathError("sync", path, errno));
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Status MkdirAll(const std::string& dir, unsigned perm) {
  if (BadPath(dir)) return Fail(PathError("mkdir", dir, EINVAL));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, perm); !s) return s;
  }
  if (::mkdir(dir.c_str(), perm) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (BadPath(from) || BadPath(to)) return Fail(PathError("rename", from + " " + to, EINVAL));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(PathError("rename", from + " " + to, errno));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (BadPath(path)) return Fail(PathError("remove", path, EINVAL));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

Status SyncDir(const std::string& dir) {
  if (BadPath(dir)) return Fail(PathError("open", dir, EINVAL));
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", dir, errno));
  return {};
}

std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(a + "/" + b);
}

Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(PathError("getwd", ".", errno));
  return Join(buf, path);
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  if (BadPath(dir)) return Fail(PathError("open", dir, EINVAL));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      auto r = IsDirNoFollow(Join(dir, name));
      is_dir = r && *r;
    }
    out.push_back({std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<bool> IsDirNoFollow(const std::string& path) {
  if (BadPath(path)) return Fail(PathError("lstat", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return S_ISDIR(st.st_mode);
}

Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  if (BadPath(lock_path)) return Fail(PathError("open", lock_path, EINVAL));
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail(PathError("open", lock_path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("lock", lock_path, errno));
  }
  return FileLock(fd.release());
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace qarn::platform
