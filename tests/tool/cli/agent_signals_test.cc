// qarn agent's socket files when it is stopped from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "background_process.h"
#include "run_qarn.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

bool IsSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool WaitForSockets(const std::vector<std::string>& paths) {
  for (int i = 0; i < 1000; i++) {
    bool all = true;
    for (const auto& p : paths) all = all && IsSocket(p);
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool WaitForListening(const BackgroundProcess& agent, size_t addresses) {
  for (int i = 0; i < 1000; i++) {
    const std::string err = agent.Err();
    size_t n = 0;
    for (size_t at = err.find("listening on "); at != std::string::npos; at = err.find("listening on ", at + 1)) n++;
    if (n >= addresses) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AgentSignalsTest, StopSignalsRemoveTheSocketFilesAndEndTheAgentAsTheSignalDoes) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const std::vector<std::string> paths = {dir.File("metric.sock"), dir.File("metric_sdk1_seqpacket.sock"),
                                            dir.File("unixpacket_v2.sock")};
    BackgroundProcess agent(BinDir() + "/qarn",
                            {"agent", "--timeout", "30", paths[0], paths[1], "--logs", paths[2], "127.0.0.1:0"},
                            dir.File("out"), dir.File("err"));
    ASSERT_TRUE(WaitForSockets(paths)) << agent.Err();
    // A socket file exists from its bind on; the agent says it listens once
    // every address is bound and guarded.
    ASSERT_TRUE(WaitForListening(agent, paths.size() + 1)) << agent.Err();
    agent.Signal(sig);
    const int status = agent.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    for (const auto& p : paths) EXPECT_FALSE(Exists(p)) << p;
  }
}

// A killed agent cannot clean up; the socket file it leaves is nobody's, and
// the next agent takes its place.
TEST(AgentSignalsTest, AStaleSocketFileIsReplaced) {
  TempDir dir;
  const std::string path = dir.File("metric.sock");
  {
    BackgroundProcess killed(BinDir() + "/qarn", {"agent", "--timeout", "30", path}, dir.File("out"),
                             dir.File("err"));
    ASSERT_TRUE(WaitForSockets({path}));
    killed.Signal(SIGKILL);
    killed.Wait();
  }
  ASSERT_TRUE(IsSocket(path));
  QarnRun r = RunQarn({"agent", "--timeout", "0.2", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace qarn::testing
