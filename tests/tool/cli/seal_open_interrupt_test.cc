// An interrupted qarn seal or qarn open --out leaves nothing behind: real
// signals sent to a real qarn process while it writes its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/file.h"
#include "run_qarn.h"
#include "support/testutil.h"
#include "wrapping_fixtures.h"
#include "signing_fixtures.h"

namespace qarn::cli {
namespace {

using qarn::testing::BinDir;
using qarn::testing::QarnRun;
using qarn::testing::RunQarn;
using qarn::testing::TempDir;
namespace fs = std::filesystem;

// Start runs qarn with ARGS, its standard streams on /dev/null.
pid_t Start(const std::vector<std::string>& args) {
  const std::string program = BinDir() + "/qarn";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// WritingInto tells whether `pid` has a file open in `dir` (an unnamed one
// shows as "DIR/#INODE (deleted)"; a named temporary file by its name).
bool WritingInto(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(fd.path(), lec).string();
    if (!lec && target.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

// Everything below `root`, as paths relative to it.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class InterruptTest : public ::testing::Test {
 protected:
  // A zero-filled input, cheap to make and large enough that sealing and
  // opening it last long enough to be interrupted.
  void SetUp() override {
    FILE* f = std::fopen(plain_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), 160 << 20), 0);
    std::fclose(f);
  }

  // Interrupt starts qarn ARGS, sends `sig` once it is writing into the
  // output directory, and checks that it ended by that signal. Returns false
  // (the run finished first) when the signal came too late.
  bool Interrupt(const std::vector<std::string>& args, int sig) {
    pid_t pid = Start(args);
    EXPECT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool sent = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (!sent && WritingInto(pid, outDir_.path())) {
        ::kill(pid, sig);
        sent = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!sent && WIFEXITED(status)) return false;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    return true;
  }

  TempDir dir_;
  TempDir outDir_;
  const std::string plain_ = dir_.File("plain.bin");
  worker::testing::WrapKeys wrap_ = worker::testing::WriteWrapKeys(dir_);
  worker::testing::KeyFiles priv_ = worker::testing::WriteKeyFiles(dir_);
};

TEST_F(InterruptTest, SealAndOpenLeaveNothingOnSigintOrSigterm) {
  const std::string art = dir_.File("a.art");
  QarnRun seal = RunQarn({"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--out", art, plain_});
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  const auto before = Tree(dir_.path());
  const std::string out = outDir_.File("out");
  const std::vector<std::string> commands[] = {
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--out", out, plain_},
      {"open", "--key", priv_.pkcs1, "--salt", "s", "--out", out, art},
      // One record at a time through one thread.
      {"seal", "--pub", wrap_.pkixPem, "--key-id", "1", "--salt", "s", "--chunk-size", "8388608", "--out", out,
       plain_},
  };
  for (const auto& args : commands) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(args[0] + " " + args[args.size() - 2] + " signal " + std::to_string(sig));
      if (!Interrupt(args, sig)) {
        GTEST_SKIP() << "finished before the signal came";
      }
      EXPECT_TRUE(Tree(outDir_.path()).empty()) << ::testing::PrintToString(Tree(outDir_.path()));
      EXPECT_EQ(Tree(dir_.path()), before);
    }
  }
  // And a target that existed stays as it was.
  ASSERT_TRUE(platform::WriteFile(out, AsBytes("previous"), 0644));
  if (Interrupt({"open", "--key", priv_.pkcs1, "--salt", "s", "--out", out, art}, SIGTERM)) {
    EXPECT_EQ(*platform::ReadFile(out), ToBytes("previous"));
    EXPECT_EQ(Tree(outDir_.path()).size(), 1u);
  }
}

}  // namespace
}  // namespace qarn::cli
