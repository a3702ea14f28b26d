// The worker executable when its standard output goes away: a pipe nobody
// reads, a pipe closed halfway through a large response, and no standard
// output at all. The worker must end promptly, by itself (not by SIGPIPE),
// with exit code 3 and the write error on standard error.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/testutil.h"
#include "support/worker/run_worker.h"
#include "worker/process/serve.h"

namespace qarn::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

enum class Stdout { kPipeWithoutReader, kPipeClosedAfterFirstBytes, kClosed };

struct Outcome {
  bool exited = false;  // ended through exit, not a signal
  int code = -1;
  int signal = 0;
  bool hung = false;
  std::string err;
};

// RunWithStdout runs the worker on `request` (from a file) with standard
// output set up as `mode` and waits at most kDeadline for it.
Outcome RunWithStdout(const Bytes& request, Stdout mode);

// RequestFile writes `request` into `dir` and returns the file's path.
std::string RequestFile(const TempDir& dir, const Bytes& request) {
  const std::string path = dir.File("request");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(request.data()),
                                              static_cast<std::streamsize>(request.size()));
  return path;
}

#ifdef _WIN32
// ReadAll reads `h` until `want` bytes or the end of the stream.
std::string ReadAll(HANDLE h, size_t want) {
  std::string got;
  char buf[4096];
  DWORD n = 0;
  while (got.size() < want && ::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  return got;
}

Outcome RunWithStdout(const Bytes& request, Stdout mode) {
  TempDir dir;
  const std::string in = RequestFile(dir, request);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = ::CreateFileA(in.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(::CreatePipe(&out_r, &out_w, &inherit, 0));
  EXPECT_TRUE(::CreatePipe(&err_r, &err_w, &inherit, 1 << 16));
  ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  if (mode == Stdout::kPipeWithoutReader) ::CloseHandle(out_r);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = file;
  si.hStdOutput = mode == Stdout::kClosed ? nullptr : out_w;
  si.hStdError = err_w;
  PROCESS_INFORMATION pi{};
  std::string program = WorkerPath() + ".exe";
  std::string line = "\"" + program + "\"";
  Outcome o;
  BOOL started = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi);
  EXPECT_TRUE(started) << ::GetLastError();
  ::CloseHandle(file);
  ::CloseHandle(out_w);
  ::CloseHandle(err_w);
  if (!started) {
    o.hung = true;
    return o;
  }
  if (mode == Stdout::kPipeClosedAfterFirstBytes) {
    EXPECT_GE(ReadAll(out_r, 100).size(), 100u);
  }
  if (mode != Stdout::kPipeWithoutReader) ::CloseHandle(out_r);
  const DWORD wait = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count());
  if (::WaitForSingleObject(pi.hProcess, wait) != WAIT_OBJECT_0) {
    o.hung = true;
    ::TerminateProcess(pi.hProcess, 1);
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    o.exited = true;
    o.code = static_cast<int>(code);
    o.err = ReadAll(err_r, 1 << 20);
  }
  ::CloseHandle(err_r);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  return o;
}
#else
int MillisLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// ReadSome reads from `fd` until `want` bytes, end of stream or the deadline.
std::string ReadSome(int fd, size_t want, Clock::time_point end) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(end)) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Outcome RunWithStdout(const Bytes& request, Stdout mode) {
  TempDir dir;
  const std::string in = RequestFile(dir, request);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  if (mode == Stdout::kPipeWithoutReader) ::close(out[0]);

  const std::string program = WorkerPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The worker must cope on its own: start it with the default SIGPIPE
    // action whatever this test process does with the signal.
    ::signal(SIGPIPE, SIG_DFL);
    int fd = ::open(in.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(120);
    if (mode == Stdout::kClosed) {
      ::close(STDOUT_FILENO);
    } else if (::dup2(out[1], STDOUT_FILENO) < 0) {
      ::_exit(121);
    }
    if (::dup2(err[1], STDERR_FILENO) < 0) ::_exit(122);
    for (int f : {fd, out[0], out[1], err[0], err[1]}) {
      if (f > STDERR_FILENO) ::close(f);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto end = Clock::now() + kDeadline;
  if (mode == Stdout::kPipeClosedAfterFirstBytes) {
    EXPECT_GE(ReadSome(out[0], 100, end).size(), 100u);
  }
  if (mode != Stdout::kPipeWithoutReader) ::close(out[0]);

  Outcome o;
  o.err = ReadSome(err[0], 1 << 20, end);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      o.hung = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return o;
    }
    ::usleep(10000);
  }
  o.exited = WIFEXITED(status);
  o.code = o.exited ? WEXITSTATUS(status) : -1;
  o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return o;
}

#endif

TEST(BrokenStdoutTest, WorkerReportsTheWriteErrorAndExitsThree) {
  const Bytes small = RequestFrame("no_such_method", "{}");
  // An error response echoes the request id, so a 1 MiB id makes a response
  // far larger than the pipe buffer: the reader goes away in the middle.
  const Bytes large = RequestFrame("no_such_method", "{}", std::string(1 << 20, 'i'));
  struct Case {
    const char* name;
    const Bytes& request;
    Stdout mode;
    const char* err;
  };
  const Case cases[] = {
      {"pipe without a reader", small, Stdout::kPipeWithoutReader, "write stdout: broken pipe"},
      {"reader leaves mid-response", large, Stdout::kPipeClosedAfterFirstBytes, "write stdout: broken pipe"},
      {"no standard output", small, Stdout::kClosed, "write stdout: bad file descriptor"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    // Wine hands a child started without a standard output a handle of its
    // own, so the worker never sees a missing one there.
    if (c.mode == Stdout::kClosed) continue;
#endif
    SCOPED_TRACE(c.name);
    const Outcome o = RunWithStdout(c.request, c.mode);
    ASSERT_FALSE(o.hung);
    EXPECT_TRUE(o.exited) << "ended by signal " << o.signal;
    EXPECT_EQ(o.code, worker::kExitResponseNotWritten);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace qarn::testing
