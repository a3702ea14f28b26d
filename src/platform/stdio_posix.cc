#include "platform/stdio.h"

#include "platform/os_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#define QARN_HAVE_RWF_NOWAIT 1
#endif

namespace qarn::platform {
namespace {

// noWait reports whether a failed RWF_NOWAIT transfer only means "not
// without waiting": nothing ready, no room, or a stream or kernel that
// cannot tell.
bool noWait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// A pipe holds 64 KiB by default, so a writer handing over a large request
// waits for the reader every 64 KiB. The first read of at least a megabyte
// widens a pipe to a megabyte: a sixteenth of the wake-ups on both sides.
constexpr size_t kWidePipe = size_t{1} << 20;

void WidenPipe([[maybe_unused]] int fd) {
#ifdef F_SETPIPE_SZ
  // Not a pipe, already as wide, or past the user's allowance of pipe
  // memory: the stream stays as it is.
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now > 0 && size_t(now) < kWidePipe) (void)::fcntl(fd, F_SETPIPE_SZ, int(kWidePipe));
#endif
}

class FdReader final : public Reader {
 public:
  FdReader(int fd, const char* op) : fd_(fd), op_(op) {}
  Result<std::optional<size_t>> TryRead(std::span<uint8_t> out) {
#ifdef QARN_HAVE_RWF_NOWAIT
    iovec iov{out.data(), out.size()};
    for (;;) {
      // Offset -1: from the current position, as read does.
      ssize_t n = ::preadv2(fd_, &iov, 1, -1, RWF_NOWAIT);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (noWait(errno)) return std::optional<size_t>();
      return Fail(OsError(op_, LastOsCode()));
    }
#else
    (void)out;
    return std::optional<size_t>();
#endif
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.size() >= kWidePipe && !widened_) {
      widened_ = true;
      WidenPipe(fd_);
    }
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(OsError(op_, LastOsCode()));
    }
  }

 private:
  int fd_;
  const char* op_;
  bool widened_ = false;
};

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, const char* op) : fd_(fd), op_(op) {}
  void SetFd(int fd) { fd_ = fd; }
  Result<std::optional<size_t>> TryWrite(ByteView in) {
#ifdef QARN_HAVE_RWF_NOWAIT
    iovec iov{const_cast<uint8_t*>(in.data()), in.size()};
    for (;;) {
      ssize_t n = ::pwritev2(fd_, &iov, 1, -1, RWF_NOWAIT);
      if (n > 0 || (n == 0 && in.empty())) return std::optional<size_t>(static_cast<size_t>(n));
      if (n == 0) return std::optional<size_t>();
      if (errno == EINTR) continue;
      if (noWait(errno)) return std::optional<size_t>();
      return Fail(OsError(op_, LastOsCode()));
    }
#else
    (void)in;
    return std::optional<size_t>();
#endif
  }
  Result<size_t> Write(ByteView in) override {
    size_t done = 0;
    while (done < in.size()) {
      ssize_t n = ::write(fd_, in.data() + done, in.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OsError(op_, LastOsCode()));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
  Result<size_t> WriteGather(ByteView first, ByteView second) override {
    iovec iov[2] = {{const_cast<uint8_t*>(first.data()), first.size()},
                    {const_cast<uint8_t*>(second.data()), second.size()}};
    const size_t total = first.size() + second.size();
    size_t done = 0;
    while (done < total) {
      // Skip what an earlier, partial writev took.
      int skip = 0;
      size_t off = done;
      if (off >= first.size()) {
        skip = 1;
        off -= first.size();
      }
      iovec part[2] = {iov[0], iov[1]};
      part[skip].iov_base = static_cast<uint8_t*>(part[skip].iov_base) + off;
      part[skip].iov_len -= off;
      ssize_t n = ::writev(fd_, part + skip, 2 - skip);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(OsError(op_, LastOsCode()));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
  const char* op_;
};

}  // namespace

// The streams are never destroyed: the process may end with _exit while other
// code still holds references to them.
namespace {

FdReader& StdinFdReader() {
  static auto* r = new FdReader(STDIN_FILENO, "read stdin");
  return *r;
}

FdWriter& StdoutFdWriter() {
  static auto* w = new FdWriter(STDOUT_FILENO, "write stdout");
  return *w;
}

}  // namespace

Reader& StdinReader() { return StdinFdReader(); }
Writer& StdoutWriter() { return StdoutFdWriter(); }

Result<std::optional<size_t>> TryReadStdin(std::span<uint8_t> out) { return StdinFdReader().TryRead(out); }
Result<std::optional<size_t>> TryWriteStdout(ByteView in) { return StdoutFdWriter().TryWrite(in); }

Writer& StdoutSlotWriter() {
  static auto* w = new FdWriter(STDOUT_FILENO, "write stdout");
  return *w;
}

void ReserveStdoutForFrames() {
  // Above the three standard slots, so a missing standard input or error
  // cannot make the copy land on one of them; close-on-exec, so children
  // never hold the response stream.
  int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // With no standard output the copy fails with EBADF; the writer keeps an
  // invalid descriptor and reports that on its first write.
  StdoutFdWriter().SetFd(frames);
  // The slot must not stay empty either: the next file opened would take it
  // and stray writes would land in that file.
  while (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (errno == EINTR) continue;
    // No standard error either: stray output goes nowhere.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
      (void)::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    break;
  }
}

Writer& StderrWriter() {
  static auto* w = new FdWriter(STDERR_FILENO, "write stderr");
  return *w;
}

void WriteStderr(std::string_view text) { (void)StderrWriter().Write(AsBytes(text)); }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qarn::platform
