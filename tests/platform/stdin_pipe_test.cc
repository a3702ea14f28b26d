// Standard input as a pipe: a large read widens the pipe so its writer can
// hand over more at a time, never narrows one its writer made wider, and
// every byte still arrives once and in order.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/stdio.h"

namespace qarn::platform {
namespace {

constexpr size_t kSent = size_t{4} << 20;

uint8_t Pattern(size_t i) { return uint8_t(i * 131 + (i >> 12)); }

// A child reads its standard input through StdinReader in reads of `chunk`
// bytes and exits 0 when it got exactly the pattern; the parent writes the
// pattern into a pipe first set to `initial` bytes and reports the pipe's
// size once the child has taken everything: 0 when the pipe cannot be made
// that wide (past pipe-max-size without the privilege), -1 on a failure.
int PipeSizeAfterReading(int initial, size_t chunk, bool& childGotEverything) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (::fcntl(fds[1], F_SETPIPE_SZ, initial) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return errno == EPERM ? 0 : -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    std::vector<uint8_t> buf(chunk);
    size_t got = 0;
    bool same = true;
    for (;;) {
      auto n = StdinReader().Read(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) same = same && buf[i] == Pattern(got + i);
      got += *n;
    }
    ::_exit(same && got == kSent ? 0 : 1);
  }
  ::close(fds[0]);
  std::vector<uint8_t> data(kSent);
  for (size_t i = 0; i < kSent; ++i) data[i] = Pattern(i);
  for (size_t at = 0; at < kSent;) {
    const ssize_t n = ::write(fds[1], data.data() + at, kSent - at);
    if (n <= 0) break;
    at += size_t(n);
  }
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  childGotEverything = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return size;
}

TEST(StdinPipeTest, ALargeReadWidensThePipeAndNeverNarrowsIt) {
  struct Case {
    int initial;
    size_t chunk;
    int after;
  };
  for (const Case& c : {
           Case{64 << 10, 64 << 10, 64 << 10},  // small reads leave the pipe alone
           Case{64 << 10, 4 << 20, 1 << 20},    // a large read widens it
           Case{2 << 20, 4 << 20, 2 << 20},     // wider already: kept (where allowed)
       }) {
    bool gotEverything = false;
    const int size = PipeSizeAfterReading(c.initial, c.chunk, gotEverything);
    if (size == 0) continue;
    EXPECT_EQ(size, c.after) << c.initial << " " << c.chunk;
    EXPECT_TRUE(gotEverything) << c.initial << " " << c.chunk;
  }
}

}  // namespace
}  // namespace qarn::platform
