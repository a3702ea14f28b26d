// The worker holds its service libraries' periodic thread back while it
// answers a request that is already there, and must start it as soon as it
// waits, so that the ticks (the metrics flush, the liveness sample) come on
// time however long a slow parent keeps it: one that has not sent its request
// yet, and one that does not read the response yet. Linux only: the thread is
// seen in /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

#ifdef __linux__
using namespace std::chrono_literals;

size_t threadsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string readAll(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  return got;
}
#endif

TEST(HeldWorkerTest, AWaitingWorkerStartsItsPeriodicThread) {
#ifndef __linux__
  GTEST_SKIP() << "threads are counted in /proc";
#else
  enum Hold { kRequestNotSent, kResponseNotRead };
  struct Case {
    const char* name;
    Hold hold;
  };
  const Case cases[] = {
      {"request not sent yet", kRequestNotSent},
      {"response not read yet (the output pipe is full)", kResponseNotRead},
  };
  const Bytes request = RequestFrame("nope", "{}", "held-1");
  const std::string filler(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A full output pipe: the response's first write has to wait.
    size_t prefilled = 0;
    if (c.hold == kResponseNotRead) {
      ::fcntl(out[1], F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = ::write(out[1], filler.data(), filler.size())) > 0) prefilled += size_t(n);
      ::fcntl(out[1], F_SETFL, 0);
      ASSERT_GT(prefilled, 0u);
      ASSERT_TRUE(writeAll(in[1], request.data(), request.size()));
    }
    const std::string worker = WorkerPath();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(worker.c_str(), worker.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);

    bool second = false;
    for (int i = 0; i < 2000 && !second; ++i) {
      second = threadsOf(pid) >= 2;
      if (!second) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(second) << "no periodic thread while the worker waits";

    // Let the worker finish: send the request, or drain what filled the pipe.
    if (c.hold == kRequestNotSent) {
      ASSERT_TRUE(writeAll(in[1], request.data(), request.size()));
    }
    ::close(in[1]);
    std::string got = readAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(got.size(), prefilled);
    WorkerRun run;
    run.exit_code = 0;
    run.out = Bytes(got.begin() + std::ptrdiff_t(prefilled), got.end());
    EXPECT_TRUE(IsErrorResponse(run, "held-1", "IPC.METHOD_NOT_FOUND", "method not found"));
  }
#endif
}

}  // namespace
}  // namespace qarn::testing
