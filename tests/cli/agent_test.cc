// qarn agent receiving from a real metrics client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "metrics/client_v2.h"
#include "metrics_codec/flat_message.h"
#include "metrics_sdk/agent_writer.h"
#include "platform/packet_socket.h"
#include "run_qarn.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// StartAgent runs `qarn agent ARGS...` in the background and waits until
// its socket file exists.
std::future<QarnRun> StartAgent(std::vector<std::string> args, const std::string& path) {
  // The arguments are captured by value because the thread outlives this call. A future from
  // std::async waits in its destructor, so a test that stops early still blocks until the agent
  // exits.
  auto run = std::async(std::launch::async, [args] { return RunQarn(args); });
  // Polls for up to about 10 seconds (1000 rounds of 10 ms). Clients must not connect before the
  // socket is bound.
  for (int i = 0; i < 1000 && !Exists(path); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Exists(path)) << "agent did not bind " << path;
  return run;
}

TEST(AgentCommandTest, PrintsEverySampleAClientSends) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  // Both socket names must give the same output. Each round has its own directory, so the
  // existence check cannot see the previous round's socket.
  for (const char* file : {"metric.sock", "metric_sdk1_seqpacket.sock"}) {
    TempDir dir;
    std::string path = dir.File(file);
    // The agent stops after three printed samples; the timeout bounds the wait if fewer arrive.
    auto run = StartAgent({"agent", "--count", "3", "--timeout", "30", path}, path);
    auto& c = metrics::MetricsClientV2::New(path, "svc", true);
    // The two counter calls share name and tags and come out as one line with 2 + 4 = 6, so four
    // calls make the three samples that --count waits for.
    ASSERT_TRUE(c.EmitCounter("req", 2, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    ASSERT_TRUE(c.EmitCounter("req", 4, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    // The one sample sent with an explicit time, and so the one whose timestamp is not null in the
    // output.
    ASSERT_TRUE(c.EmitStoreWithTime("mem", -0.5, std::chrono::system_clock::from_time_t(1700000000)));
    ASSERT_TRUE(c.EmitTimer("lat", 12.25));
    // Must come before run.get(): samples still held in the client would leave the agent waiting
    // for its count.
    c.Flush();
    // Blocks until the agent has exited, which makes the output complete and the check for the
    // removed socket file meaningful.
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

// What the metrics SDK sends: codec messages of both versions, written
// through its pooled agent writer, one JSON line per measurement.
TEST(AgentCommandTest, DecodesCodecMessagesFromTheSdkWriter) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  using namespace metrics_codec;
  TempDir dir;
  std::string path = dir.File("metric_seqpacket.sock");
  auto run = StartAgent({"agent", "--count", "3", "--timeout", "30", path}, path);
  auto made = metrics_sdk::NewAgentWriter({metrics_sdk::WithConnPoolManager(metrics_sdk::ConnPoolManager::NewWithoutTask({})),
                                           metrics_sdk::WithAddrs({path})});
  ASSERT_TRUE(made.status) << made.status.error().message;
  const Time t0{std::chrono::seconds(1700000000)};
  // A failed ASSERT inside this lambda returns from the lambda only; the test body carries on. The
  // message can be recycled before the write because the encoded bytes are in `packet`.
  auto send = [&](CodecVersion v, auto&& fill) {
    auto m = NewFlatMessage(v);
    ASSERT_TRUE(m->SetTimestamp(t0));
    fill(*m);
    Bytes packet;
    ASSERT_TRUE(m->Encode(packet));
    Recycle(std::move(m));
    ASSERT_TRUE(made.writer->Write(packet));
  };
  // Not a whole message: reported and skipped.
  Bytes broken(16, 0);
  // Writes the magic low byte first into bytes 0..7 and leaves the other eight zero, so the packet
  // starts like a message but has no valid content.
  for (int i = 0; i < 8; i++) broken[i] = static_cast<uint8_t>(kMessageMagic >> (8 * i));
  // Sent first, yet three good lines are still expected with --count 3, which shows that a
  // rejected packet does not use up the count.
  ASSERT_TRUE(made.writer->Write(broken));
  // One metric with two measurements gives two lines. The indexes point into `fields`, so {0, 1}
  // means sum and max. A single value is printed as "value", several as a "values" array.
  send(CodecVersion::kV4, [&](FlatMessage& m) {
    const std::vector<Field> fields = {{"sum", 1}, {"max", 2}};
    ASSERT_TRUE(m.AppendMetric("svc.lat", 7, fields, t0));
    ASSERT_TRUE(m.AppendRawMeasurement({{"a", "1"}}, true, std::vector<int32_t>{0, 1}, std::vector<double>{2.5, 3}));
    ASSERT_TRUE(m.AppendRawMeasurement({{"a", "2"}}, true, std::vector<int32_t>{0}, std::vector<double>{-1}));
  });
  // Without fields, the line has neither "fields" nor "field_indexes". This measurement is the
  // third and lets the agent finish.
  send(CodecVersion::kV3, [&](FlatMessage& m) {
    ASSERT_TRUE(m.AppendMetric("svc.qps", 0, {}, t0));
    ASSERT_TRUE(m.AppendRawMeasurement({{"b", "x\"y"}}, true, {}, std::vector<double>{1}));
  });
  QarnRun r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"type\":7,\"name\":\"svc.lat\",\"fields\":[\"sum\",\"max\"],\"timestamp\":1700000000,"
            "\"tags\":{\"a\":\"1\"},\"field_indexes\":[0,1],\"values\":[2.5,3]}\n"
            "{\"type\":7,\"name\":\"svc.lat\",\"fields\":[\"sum\",\"max\"],\"timestamp\":1700000000,"
            "\"tags\":{\"a\":\"2\"},\"field_indexes\":[0],\"value\":-1}\n"
            "{\"type\":0,\"name\":\"svc.qps\",\"timestamp\":1700000000,\"tags\":{\"b\":\"x\\\"y\"},\"value\":1}\n");
  EXPECT_NE(r.err.find("qarn: agent: invalid codec message: "), std::string::npos) << r.err;
}

TEST(AgentCommandTest, SkipsWhatIsNotARecordAndStopsAtTheTimeout) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  TempDir dir;
  std::string path = dir.File("metric.sock");
  // No --count here, so the one-second timeout is what ends the run, and that still counts as
  // success.
  auto run = StartAgent({"agent", "--timeout", "1", path}, path);
  auto conn = platform::PacketConn::Dial(platform::PacketTransport::kUnixDatagram, path);
  ASSERT_TRUE(conn);
  // Plain text in place of a msgpack record: it must be reported on stderr and leave stdout empty.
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
  // Run in the foreground, since each case should fail before the agent starts listening. The last
  // address is well formed and fails only at name resolution, yet shares exit code 2 with the
  // malformed arguments.
  for (const auto& c : cases) {
    QarnRun r = RunQarn(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qarn::testing
