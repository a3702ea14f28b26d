// The worker process with the SDK's self-monitoring on: its monitoring
// client must reach a real agent whatever the pool settings say.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "agent_server.h"
#include "platform/process.h"
#include "sdk_test_util.h"
#include "support/worker/run_worker.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;
using testing::Decode;

// A pool that opens no connection up front still sends: the monitoring
// client's first message (at the first aligned instant after the status
// task's first report, 15 to 45 s after start) reaches the agent while the
// worker waits for its request.
TEST(WorkerPoolTest, InitialCapZeroStillDeliversTheAlignedMessage) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  qarn::testing::TempDir dir;
  const std::string request = dir.File("request");
  const std::string go = dir.File("go");
  {
    const Bytes frame = qarn::testing::RequestFrame("hello", "{}", "pool-1");
    std::ofstream(request, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                   std::streamsize(frame.size()));
  }
  // The request is held back until the test has seen the message.
  platform::RunOptions run;
  run.program = "/bin/sh";
  run.args = {"-c", "{ while [ ! -e \"$GO\" ]; do sleep 0.2; done; cat \"$REQ\"; } | exec \"$WORKER\""};
  run.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                     "GO=" + go,
                                     "REQ=" + request,
                                     "WORKER=" + qarn::testing::WorkerPath(),
                                     "METRICS_ENABLE_MONITOR=true",
                                     "METRICS_EXPORT_TRANSPORT_POOL_INITIALCAP=0",
                                     "METRICS_EXPORT_TRANSPORT_ADDR=" + agent.path()};
  Result<platform::RunResult> result = Fail("not run");
  std::thread worker([&] { result = platform::RunProcess(run); });
  std::vector<Bytes> got;
  if (auto packet = agent.TryReceive(60s)) got.push_back(std::move(*packet));
  std::ofstream(go).put('x');
  worker.join();

  ASSERT_EQ(got.size(), 1u);
  const auto rows = Decode(got);
  bool version = false;
  for (const auto& r : rows) version = version || r.name == "inf.apm.ingress.version";
  EXPECT_TRUE(version);
  ASSERT_TRUE(result) << result.error().what();
  EXPECT_EQ(result->exit_code, 0) << std::string(result->err.begin(), result->err.end());
}

}  // namespace
}  // namespace qarn::metrics_sdk
