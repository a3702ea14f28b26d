#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/buffered.h"
#include "platform/stdio.h"
#include "support/testutil.h"

namespace qarn::platform {
namespace {

using ::testing::HasSubstr;

RunResult MustRun(RunOptions opts) {
  auto r = RunProcess(opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : RunResult{};
}

TEST(RunProcessTest, FeedsInputAndCollectsBothStreamsAndExitCode) {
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
  RunResult r = MustRun({.program = "/bin/sh", .args = {"-c", "exec 0<&-; echo done"}, .stdin_data = Bytes(4 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(AsChars(r.out), "done\n");
}

TEST(RunProcessTest, EnvironmentAndWorkingDirectoryAreTheGivenOnes) {
  testing::TempDir dir;
  RunResult r = MustRun({.program = "/bin/sh",
                         .args = {"-c", "pwd; env | grep -v '^PWD=' | sort"},
                         .env = std::vector<std::string>{"ONLY=1"},
                         .dir = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  std::string realDir(PATH_MAX, '\0');
  ASSERT_NE(::realpath(dir.path().c_str(), realDir.data()), nullptr);
  EXPECT_EQ(AsChars(r.out), std::string(realDir.c_str()) + "\nONLY=1\n");
}

TEST(RunProcessTest, ReportsSignalsAndMissingPrograms) {
  RunResult r = MustRun({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, 9);

  auto missing = RunProcess({.program = "/nonexistent/qarn-worker"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "start /nonexistent/qarn-worker: no such file or directory");
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

TEST(ExitProcessTest, EndsWithoutExitHandlersOrFlushingBuffers) {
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
  EXPECT_EQ(p->front(), '/');
  EXPECT_THAT(*p, HasSubstr("platform_process_test"));
}

}  // namespace
}  // namespace qarn::platform
