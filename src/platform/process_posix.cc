/*
 * Runs a child through posix_spawn with three pipes as its standard streams and serves all of them
 * from one poll loop on the calling thread. The loop writes input when the pipe has room and
 * appends output to the result until both output pipes reach their end; only then is the child
 * reaped and its status decoded. The parent must drop its copies of the child's pipe ends before
 * the loop, or end of file would never arrive.
 */
#include "platform/process.h"

#include "platform/os_error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

extern char** environ;

namespace qarn::platform {
namespace {

// Pipe owns both ends of a pipe created close-on-exec.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { CloseBoth(); }
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void CloseBoth() { Close(0); Close(1); }
};

// The result ends in a null pointer, as argv and envp require, and borrows the strings' storage,
// so both arguments must outlive it. An empty `first` adds no entry, which is how the environment
// list is built.
std::vector<char*> CStrings(const std::string& first, const std::vector<std::string>& rest) {
  std::vector<char*> v;
  if (!first.empty()) v.push_back(const_cast<char*>(first.c_str()));
  for (const auto& s : rest) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

// BlockBrokenPipe keeps SIGPIPE from ending this process while the child's
// input is written: a write to a child that has exited then fails with EPIPE.
// The signal raised meanwhile is consumed before the old mask comes back.
class BlockBrokenPipe {
 public:
  BlockBrokenPipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockBrokenPipe() {
    sigset_t pending;
    sigpending(&pending);
    // When the caller already had SIGPIPE blocked, a pending one is left for the caller to deal
    // with.
    if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&old_, SIGPIPE) != 1) {
      struct timespec zero {};
      sigtimedwait(&set_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace

void ExitProcess(int code) { ::_exit(code); }

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  // readlink adds no terminating zero, so the returned count alone sets the length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(OsError("readlink /proc/self/exe", LastOsCode()));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<RunResult> RunProcess(const RunOptions& opts) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (::pipe2(p->fd, O_CLOEXEC) != 0) return Fail(OsError("pipe", LastOsCode()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec, but a dup2 copy is not, so the child keeps only descriptors 0, 1
  // and 2 of them.
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());

  // The child starts with default signal dispositions and an empty mask, even
  // if this process ignores or blocks SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = CStrings(opts.program, opts.args);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings("", *opts.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.program.c_str(), &actions, &attr, argv.data(),
                         opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code directly, so `rc` is reported here and not errno.
  if (rc != 0) return Fail(OsError("start " + opts.program, rc));
  in.Close(0);
  out.Close(1);
  err.Close(1);

  RunResult result;
  Status io;
  {
    BlockBrokenPipe guard;
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    const auto write_from = std::chrono::steady_clock::now() + opts.stdin_delay;
    bool holding = opts.stdin_delay.count() > 0;
    if (opts.stdin_data.empty() && !holding) in.Close(1);
    uint8_t chunk[64 * 1024];
    // Only the output pipes keep the loop going: once both are closed, input still unwritten is
    // dropped, even during the delay.
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
      int timeout = -1;
      if (holding) {
        // Rounded up so that 0.4 ms left gives a 1 ms wait; rounding down would give 0 and make
        // poll spin until the time came.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(write_from - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          holding = false;
          if (opts.stdin_data.empty()) in.Close(1);
        } else {
          // The cap keeps the value within int; a longer delay just takes several rounds.
          timeout = static_cast<int>(std::min<int64_t>(left.count(), 60000));
        }
      }
      struct pollfd fds[3];
      int count = 0;
      int in_slot = -1, out_slot = -1, err_slot = -1;
      // Input is left out of the set during the delay, because an empty pipe is writable at once
      // and would end every wait early.
      if (in.fd[1] >= 0 && !holding) { in_slot = count; fds[count++] = {in.fd[1], POLLOUT, 0}; }
      if (out.fd[0] >= 0) { out_slot = count; fds[count++] = {out.fd[0], POLLIN, 0}; }
      if (err.fd[0] >= 0) { err_slot = count; fds[count++] = {err.fd[0], POLLIN, 0}; }
      if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
        if (errno == EINTR) continue;
        io = Fail(OsError("poll", LastOsCode()));
        break;
      }
      // Any event counts, including POLLERR after the child closes its input, so that the write
      // runs and gets its EPIPE.
      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        ssize_t n = ::write(in.fd[1], opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // EPIPE: the child closed its input; what it did not read is dropped.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == opts.stdin_data.size()) in.Close(1);
      }
      auto drain = [&](int slot, Pipe& p, Bytes& sink) {
        if (slot < 0 || fds[slot].revents == 0) return;
        ssize_t n = ::read(p.fd[0], chunk, sizeof chunk);
        if (n > 0) sink.insert(sink.end(), chunk, chunk + n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN)) p.Close(0);
      };
      drain(out_slot, out, result.out);
      drain(err_slot, err, result.err);
    }
    in.Close(1);
  }

  int status = 0;
  // The child is reaped before a poll error is returned, so that path leaves no zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(OsError("wait " + opts.program, LastOsCode()));
  }
  if (!io) return Fail(io.error());
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qarn::platform
