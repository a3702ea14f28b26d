/*
 * Runs real child programs through RunProcess and compares exit code, output streams, environment
 * and error with exact expectations. Windows uses a helper program from the build tree, other
 * systems /bin/sh, so the two branches hold matching tests in different words. MustRun carries the
 * runs that are expected to start; the missing-program tests call RunProcess directly to look at
 * the error. The last two tests are shared by both branches.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "platform/buffered.h"
#include "platform/path.h"
#include "platform/stdio.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

using ::testing::HasSubstr;

// A failed start is recorded as a test failure without ending the test, and the caller gets a
// default RunResult, so its own checks still run and may fail as well.
RunResult MustRun(RunOptions opts) {
  auto r = RunProcess(opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : RunResult{};
}

#ifdef _WIN32
// The same behaviours with a child program of our own: there is no shell.
RunOptions Child(std::vector<std::string> args) {
  return {.program = testing::BinDir() + "/qarn-test-child", .args = std::move(args)};
}

TEST(RunProcessTest, FeedsInputAndCollectsBothStreamsAndExitCode) {
  RunOptions o = Child({"cat", "7"});
  // The explicit length is needed because the data starts with a NUL, where a plain C string would
  // end. The line ending and 0x1a, which Windows text mode takes as end of file, show that the
  // streams stay binary.
  o.stdin_data = ToBytes(std::string("\0binary\r\n\xff\x1a", 11));
  RunResult r = MustRun(o);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, o.stdin_data);
  EXPECT_EQ(AsChars(r.err), "to stderr");
}

TEST(RunProcessTest, LargeInputAndOutputDoNotDeadlock) {
  RunOptions o = Child({"cat", "0"});
  o.stdin_data.resize(8 << 20);
  // The bytes run 0, 131, 6, 137 and repeat only after 256, since 131 is odd, so output shifted by
  // less than that cannot compare equal.
  for (size_t i = 0; i < o.stdin_data.size(); ++i) o.stdin_data[i] = static_cast<uint8_t>(i * 131);
  RunResult r = MustRun(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == o.stdin_data);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputIsNotAnError) {
  RunOptions o = Child({"ignore"});
  o.stdin_data = Bytes(4 << 20, 'x');
  RunResult r = MustRun(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(AsChars(r.out), "done\n");
}

TEST(RunProcessTest, ReportsTheChildsPeakMemory) {
  // Wine 8 keeps no memory counters for another process.
  if (::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine reports no memory figures of a child";
  }
  // The small run is the control: with its peak below 64 MiB, the big run's figure must come from
  // the memory that child used itself.
  RunResult small = MustRun(Child({"touch", "0"}));
  RunResult big = MustRun(Child({"touch", "64"}));
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_GT(small.peak_memory_bytes, 0u);
  EXPECT_GE(big.peak_memory_bytes, uint64_t{64} << 20);
  EXPECT_LT(small.peak_memory_bytes, uint64_t{64} << 20);
}

// Arguments reach the child exactly, whatever blanks, quotes and
// backslashes they hold.
TEST(RunProcessTest, ArgumentsSurviveTheCommandLine) {
  // The hard cases are the empty argument, which vanishes unless quoted, and a trailing backslash
  // after blanks, which would escape the closing quote unless doubled.
  const std::vector<std::string> args = {"plain", "", "two words", "say \"hi\"", "end\\", "end\\\\",
                                         "a\\\"b", "C:\\dir with space\\", "tab\there"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = MustRun(Child(all));
  EXPECT_EQ(r.exit_code, 0);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(AsChars(r.out), want);
}

TEST(RunProcessTest, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  testing::TempDir dir;
  RunOptions o = Child({"where", "ONLY"});
  o.env = std::vector<std::string>{"ONLY=1", "SYSTEMROOT=C:\\windows"};
  o.dir = dir.path();
  RunResult r = MustRun(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(AsChars(r.out), Clean(dir.path()) + "\n1\n");
}

TEST(RunProcessTest, ReportsMissingPrograms) {
  auto missing = RunProcess({.program = "C:/nonexistent/qarn-worker"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start C:/nonexistent/qarn-worker: no such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}
#else
TEST(RunProcessTest, FeedsInputAndCollectsBothStreamsAndExitCode) {
  // cat ends only at end of input, so this run also needs the pipe closed once the data is
  // written.
  RunResult r = MustRun({.program = "/bin/sh",
                         .args = {"-c", "cat; printf 'to stderr' >&2; exit 7"},
                         .stdin_data = ToBytes(std::string("\0binary\r\n\xff", 10))});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, ToBytes(std::string("\0binary\r\n\xff", 10)));
  EXPECT_EQ(AsChars(r.err), "to stderr");
}

TEST(RunProcessTest, LargeInputAndOutputDoNotDeadlock) {
  // cat writes back while it still reads: both pipes fill up unless input
  // and output are served together.
  Bytes big(8 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131);
  RunResult r = MustRun({.program = "/bin/sh", .args = {"-c", "cat; cat /dev/null >&2"}, .stdin_data = big});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == big);
}

TEST(RunProcessTest, ChildThatIgnoresItsInputIsNotAnError) {
  // The shell closes its input unread, and 4 MiB is more than a pipe normally holds, so the
  // parent's write breaks midway. That must neither fail the run nor end the test by SIGPIPE.
  RunResult r = MustRun({.program = "/bin/sh", .args = {"-c", "exec 0<&-; echo done"}, .stdin_data = Bytes(4 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(AsChars(r.out), "done\n");
}

TEST(RunProcessTest, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  testing::TempDir dir;
  // The shell sets PWD by itself, so it is filtered out; what remains must be exactly the given
  // list, with nothing inherited from the test.
  RunResult r = MustRun({.program = "/bin/sh",
                         .args = {"-c", "pwd; env | grep -v '^PWD=' | sort"},
                         .env = std::vector<std::string>{"ONLY=1"},
                         .dir = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  // The temporary directory may lie behind a symbolic link, while pwd without an inherited PWD
  // prints the resolved path. realpath needs room for PATH_MAX bytes, and c_str() below cuts the
  // result at its NUL.
  std::string realDir(PATH_MAX, '\0');
  ASSERT_NE(::realpath(dir.path().c_str(), realDir.data()), nullptr);
  EXPECT_EQ(AsChars(r.out), std::string(realDir.c_str()) + "\nONLY=1\n");
}

TEST(RunProcessTest, ReportsSignalsAndMissingPrograms) {
  // $$ is the shell's own process id, so the child itself dies by the signal and has no exit code
  // to report.
  RunResult r = MustRun({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, 9);

  auto missing = RunProcess({.program = "/nonexistent/qarn-worker"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start /nonexistent/qarn-worker: no such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

#endif

TEST(ExitProcessTest, EndsWithoutExitHandlersOrFlushingBuffers) {
  // The statement runs in a child process. Text from the exit handler or the buffered writer would
  // show up on stderr, which must stay empty.
  EXPECT_EXIT(
      {
        std::atexit([] { WriteStderr("exit handler ran"); });
        BufferedWriter err(StderrWriter());
        (void)err.Write(AsBytes("still buffered"));
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), ::testing::IsEmpty());
}

TEST(ExecutablePathTest, IsAbsolutePathOfThisProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p);
  EXPECT_TRUE(IsAbsolute(*p)) << *p;
  EXPECT_THAT(*p, HasSubstr("platform_process_test"));
}

}  // namespace
}  // namespace qarn::platform
