// qarn agent receiving from a real metrics client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "metrics/client_v2.h"
#include "platform/packet_socket.h"
#include "run_qarn.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// StartAgent runs `qarn agent ARGS...` in the background and waits until
// its socket file exists.
std::future<QarnRun> StartAgent(std::vector<std::string> args, const std::string& path) {
  auto run = std::async(std::launch::async, [args] { return RunQarn(args); });
  for (int i = 0; i < 1000 && !Exists(path); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Exists(path)) << "agent did not bind " << path;
  return run;
}

TEST(AgentCommandTest, PrintsEverySampleAClientSends) {
  for (const char* file : {"metric.sock", "metric_sdk1_seqpacket.sock"}) {
    TempDir dir;
    std::string path = dir.File(file);
    auto run = StartAgent({"agent", "--count", "3", "--timeout", "30", path}, path);
    auto& c = metrics::MetricsClientV2::New(path, "svc", true);
    ASSERT_TRUE(c.EmitCounter("req", 2, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    ASSERT_TRUE(c.EmitCounter("req", 4, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    ASSERT_TRUE(c.EmitStoreWithTime("mem", -0.5, std::chrono::system_clock::from_time_t(1700000000)));
    ASSERT_TRUE(c.EmitTimer("lat", 12.25));
    c.Flush();
    QarnRun r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"type\":\"counter\",\"name\":\"svc.req\",\"value\":6,\"timestamp\":null,"
              "\"tags\":{\"a\":\"1\",\"b\":\"x\\\"y\"}}\n"
              "{\"type\":\"ts_store\",\"name\":\"svc.mem\",\"value\":-0.5,\"timestamp\":1700000000,\"tags\":{}}\n"
              "{\"type\":\"timer\",\"name\":\"svc.lat\",\"value\":12.25,\"timestamp\":null,\"tags\":{}}\n")
        << file;
    EXPECT_NE(r.err.find("listening on " + path), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(path)) << "the socket file is removed on exit";
  }
}

TEST(AgentCommandTest, SkipsWhatIsNotARecordAndStopsAtTheTimeout) {
  TempDir dir;
  std::string path = dir.File("metric.sock");
  auto run = StartAgent({"agent", "--timeout", "1", path}, path);
  auto conn = platform::PacketConn::Dial(platform::PacketTransport::kUnixDatagram, path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(AsBytes("not msgpack"), 1000ms));
  QarnRun r = run.get();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("qarn: agent: invalid metrics packet"), std::string::npos) << r.err;
}

TEST(AgentCommandTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"agent"}, "expected exactly one ADDRESS"},
      {{"agent", "--count", "0", "/tmp/x.sock"}, "--count needs a positive whole number"},
      {{"agent", "--timeout", "soon", "/tmp/x.sock"}, "--timeout needs a positive number of seconds"},
      {{"agent", "agent.example:9123"}, "cannot resolve host name agent.example"},
  };
  for (const auto& c : cases) {
    QarnRun r = RunQarn(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qarn::testing
