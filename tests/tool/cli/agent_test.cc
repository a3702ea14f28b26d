// qarn agent receiving from a real metrics client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include "services/logs/agent_msg.h"
#include "services/metrics/client_v2.h"
#include "services/metrics_codec/flat_message.h"
#include "services/metrics_sdk/agent_writer.h"
#include "platform/file.h"
#include "platform/packet_socket.h"
#include "run_qarn.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

// Any stat failure counts as absent, so a missing directory on the way gives false too. The kind
// of file is not looked at: a plain file left at the path would pass for a socket.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// StartAgent runs `qarn agent ARGS...` in the background and waits until
// its socket files exist.
std::future<QarnRun> StartAgent(std::vector<std::string> args, const std::vector<std::string>& paths) {
  // The lambda holds its own copy of args, because the thread can still be reading them after
  // StartAgent has returned. A future made by std::async blocks in its destructor, so a test that
  // leaves early through a failed ASSERT still waits for the agent to end; the --timeout the
  // callers pass bounds that wait.
  auto run = std::async(std::launch::async, [args] { return RunQarn(args); });
  for (const std::string& path : paths) {
    // Up to 1000 polls of 10 ms give each path about ten seconds. A path that never appears is
    // recorded as a non-fatal failure and the future is still returned, so the caller goes on and
    // can collect the agent's own error text.
    for (int i = 0; i < 1000 && !Exists(path); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(Exists(path)) << "agent did not bind " << path;
  }
  return run;
}
std::future<QarnRun> StartAgent(std::vector<std::string> args, const std::string& path) {
  // Naming the vector type selects the overload above.
  return StartAgent(std::move(args), std::vector<std::string>{path});
}

// Only text that ends in a newline becomes a line. For "a\nb" the first find returns 1 and "a" is
// stored, start moves to 2, the next find returns npos and "b" is dropped. Empty lines are kept as
// empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// A failed read yields the text "<missing>", so a comparison fails with a readable message and an
// empty result is never dereferenced.
std::string Slurp(const std::string& path) {
  auto b = platform::ReadFile(path);
  return b ? std::string(AsChars(*b)) : std::string("<missing>");
}

TEST(AgentCommandTest, PrintsEverySampleAClientSends) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  // The rounds differ only in the socket's file name. LeavesASocketThatAnotherProcessServesAlone
  // pairs the first name with Unix datagrams and the second with sequenced packets, so both
  // transports are covered.
  for (const char* file : {"metric.sock", "metric_sdk1_seqpacket.sock"}) {
    TempDir dir;
    std::string path = dir.File(file);
    auto run = StartAgent({"agent", "--count", "3", "--timeout", "30", path}, path);
    auto& c = metrics::MetricsClientV2::New(path, "svc", true);
    // This call and the next share name and tags, so they must arrive as one counter of 2 + 4 = 6.
    // That is why four emits satisfy --count 3: one counter, one store and one timer.
    ASSERT_TRUE(c.EmitCounter("req", 2, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    ASSERT_TRUE(c.EmitCounter("req", 4, std::vector<metrics::T>{{"a", "1"}, {"b", "x\"y"}}));
    ASSERT_TRUE(c.EmitStoreWithTime("mem", -0.5, std::chrono::system_clock::from_time_t(1700000000)));
    ASSERT_TRUE(c.EmitTimer("lat", 12.25));
    // The flush has to come before run.get(), which blocks until the agent has counted three
    // samples or its 30 seconds are over. Samples still held in the client at that point would not
    // be printed.
    c.Flush();
    QarnRun r = run.get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string a = "{\"address\":\"" + path + "\",";
    // The whole output is compared, so the order of the samples and the key order inside each line
    // are fixed too. Only the store was emitted with a time; the other two must show a null
    // timestamp.
    EXPECT_EQ(r.out,
              a + "\"type\":\"counter\",\"name\":\"svc.req\",\"value\":6,\"timestamp\":null,"
              "\"tags\":{\"a\":\"1\",\"b\":\"x\\\"y\"}}\n" +
              a + "\"type\":\"ts_store\",\"name\":\"svc.mem\",\"value\":-0.5,\"timestamp\":1700000000,\"tags\":{}}\n" +
              a + "\"type\":\"timer\",\"name\":\"svc.lat\",\"value\":12.25,\"timestamp\":null,\"tags\":{}}\n")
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
  // The count is of printed measurements: two from the V4 message and one from the V3 message. If
  // the broken packet used up one of the three, the agent would stop before the last line.
  auto run = StartAgent({"agent", "--count", "3", "--timeout", "30", path}, path);
  auto made = metrics_sdk::NewAgentWriter({metrics_sdk::WithConnPoolManager(metrics_sdk::ConnPoolManager::NewWithoutTask({})),
                                           metrics_sdk::WithAddrs({path})});
  ASSERT_TRUE(made.status) << made.status.error().message;
  const Time t0{std::chrono::seconds(1700000000)};
  // An ASSERT inside a lambda returns from that lambda only. A failure in fill therefore does not
  // stop send, and a failure in send does not stop the test; the output comparison at the end
  // still runs. The packet is encoded into its own buffer before the message is given back with
  // Recycle.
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
  // Stores the magic lowest byte first: i = 0 takes bits 0 to 7, i = 1 takes bits 8 to 15, and so
  // on. The packet thus starts like a codec message, but only eight zero bytes follow, so the
  // error expected below is the one for a bad codec message.
  for (int i = 0; i < 8; i++) broken[i] = static_cast<uint8_t>(kMessageMagic >> (8 * i));
  ASSERT_TRUE(made.writer->Write(broken));
  send(CodecVersion::kV4, [&](FlatMessage& m) {
    const std::vector<Field> fields = {{"sum", 1}, {"max", 2}};
    ASSERT_TRUE(m.AppendMetric("svc.lat", 7, fields, t0));
    // The indexes pair each value with a position in the metric's field list: 0 is sum with 2.5
    // and 1 is max with 3. Two values are printed as a "values" array, while the single one in the
    // next measurement is printed as a plain "value".
    ASSERT_TRUE(m.AppendRawMeasurement({{"a", "1"}}, true, std::vector<int32_t>{0, 1}, std::vector<double>{2.5, 3}));
    ASSERT_TRUE(m.AppendRawMeasurement({{"a", "2"}}, true, std::vector<int32_t>{0}, std::vector<double>{-1}));
  });
  send(CodecVersion::kV3, [&](FlatMessage& m) {
    // With no fields and no indexes, the expected JSON line leaves out both "fields" and
    // "field_indexes" instead of printing empty arrays.
    ASSERT_TRUE(m.AppendMetric("svc.qps", 0, {}, t0));
    ASSERT_TRUE(m.AppendRawMeasurement({{"b", "x\"y"}}, true, {}, std::vector<double>{1}));
  });
  QarnRun r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string a = "{\"address\":\"" + path + "\",";
  EXPECT_EQ(r.out,
            a + "\"type\":7,\"name\":\"svc.lat\",\"fields\":[\"sum\",\"max\"],\"timestamp\":1700000000,"
            "\"tags\":{\"a\":\"1\"},\"field_indexes\":[0,1],\"values\":[2.5,3]}\n" +
            a + "\"type\":7,\"name\":\"svc.lat\",\"fields\":[\"sum\",\"max\"],\"timestamp\":1700000000,"
            "\"tags\":{\"a\":\"2\"},\"field_indexes\":[0],\"value\":-1}\n" +
            a + "\"type\":0,\"name\":\"svc.qps\",\"timestamp\":1700000000,\"tags\":{\"b\":\"x\\\"y\"},\"value\":1}\n");
  EXPECT_NE(r.err.find("qarn: agent: " + path + ": invalid codec message: "), std::string::npos) << r.err;
}

TEST(AgentCommandTest, SkipsWhatIsNotARecordAndStopsAtTheTimeout) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  TempDir dir;
  std::string path = dir.File("metric.sock");
  // There is no --count here, so the one-second timeout is what ends the run, and ending that way
  // still exits 0. The bad packet must be sent within that second.
  auto run = StartAgent({"agent", "--timeout", "1", path}, path);
  auto conn = platform::PacketConn::Dial(platform::PacketTransport::kUnixDatagram, path);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(AsBytes("not msgpack"), 1000ms));
  QarnRun r = run.get();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("qarn: agent: " + path + ": invalid metrics packet"), std::string::npos) << r.err;
}

// One run, two agents: the log agent's batches print their messages in
// order while the metrics socket keeps printing samples.
TEST(AgentCommandTest, PrintsLogBatchesBesideMetricsSamples) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  TempDir dir;
  const std::string logPath = dir.File("unixpacket_v2.sock");
  const std::string metricPath = dir.File("metric.sock");
  // Five is the total over both sockets, with log messages counted one by one and not per batch:
  // two in the first batch, one in the second, plus two metrics samples. StartAgent waits for both
  // socket files before anything is sent.
  auto run = StartAgent({"agent", "--count", "5", "--timeout", "30", "--logs", logPath, metricPath},
                        {logPath, metricPath});
  auto conn = platform::PacketConn::Dial(platform::PacketTransport::kUnixSeqPacket, logPath);
  ASSERT_TRUE(conn) << conn.error().message;
  logs::MsgBatch first, second;
  first.msgs = {logs::Msg{"started", {{"_level", "Info"}, {"k", "v\"q"}}}, logs::Msg{"line\n2", {}}};
  second.msgs = {logs::Msg{std::string("bin\xff", 4), {{"_psm", "svc"}}}};
  // Not a batch (an invalid wire type): reported and skipped.
  ASSERT_TRUE(conn->Write(AsBytes("\xff\xff\x20 not a batch"), 1000ms));
  ASSERT_TRUE(conn->Write(*first.Marshal(), 1000ms));
  auto& c = metrics::MetricsClientV2::New(metricPath, "svc", true);
  ASSERT_TRUE(c.EmitCounter("req", 1, std::vector<metrics::T>{{"a", "1"}}));
  c.Flush();
  ASSERT_TRUE(conn->Write(*second.Marshal(), 1000ms));
  ASSERT_TRUE(c.EmitStore("mem", 7));
  c.Flush();

  QarnRun r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> logLines, metricLines;
  // Nothing fixes the order between the two sockets, so lines are split by address and order is
  // checked only within each. A line without the log address lands in metricLines, where a stray
  // one makes the comparison fail.
  for (const auto& line : Lines(r.out)) {
    (line.find("\"address\":\"" + logPath + "\"") != std::string::npos ? logLines : metricLines).push_back(line);
  }
  const std::string la = "{\"address\":\"" + logPath + "\",";
  EXPECT_EQ(logLines, (std::vector<std::string>{
                          la + R"("message":"started","tags":{"_level":"Info","k":"v\"q"}})",
                          la + R"("message":"line\n2","tags":{}})",
                          la + R"("message":"bin\ufffd","tags":{"_psm":"svc"}})",
                      }));
  const std::string ma = "{\"address\":\"" + metricPath + "\",";
  EXPECT_EQ(metricLines, (std::vector<std::string>{
                             ma + R"("type":"counter","name":"svc.req","value":1,"timestamp":null,"tags":{"a":"1"}})",
                             ma + R"("type":"store","name":"svc.mem","value":7,"timestamp":null,"tags":{}})",
                         }));
  // The 15 bytes are the three escaped ones plus the 12 characters of " not a batch".
  EXPECT_NE(r.err.find("qarn: agent: " + logPath + ": invalid log batch of 15 bytes"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(logPath));
  EXPECT_FALSE(Exists(metricPath));
}

// Addresses that cannot be served: one line naming it, exit 2, and nothing
// removed but the tool's own sockets.
TEST(AgentCommandTest, AnAddressThatCannotBeBoundIsNamedAndNothingElseIsTouched) {
  TempDir dir;
  // Port 0 lets the system choose a free port, and LocalAddress then gives the real one. The
  // server stays open for the whole test, so the port is in use when the agent tries it.
  auto busy = platform::PacketServer::Listen(platform::PacketTransport::kUdp, "127.0.0.1:0");
  ASSERT_TRUE(busy) << busy.error().message;
  const std::string busyAddr = busy->LocalAddress();
  const std::string plain = dir.File("notes.sock");
  ASSERT_TRUE(platform::WriteFile(plain, AsBytes("keep me"), 0644));
  const std::string missing = dir.File("no/such/dir/metric.sock");
  const std::string own = dir.File("own.sock");
  // unixOnly: cases of Unix sockets, and the foreign address, which Wine
  // binds.
  struct Case {
    // err is a fragment looked up in standard error. The "listen udp" fragments stop at the colon,
    // because the reason after it comes from the system and varies.
    const char* name;
    std::vector<std::string> args;
    std::string err;
    bool unixOnly;
  };
  // The foreign address is from a block reserved for documentation, so no interface should carry
  // it. In the last case a valid path precedes a bad one: a socket already bound at own must be
  // gone again once the agent gives up.
  const std::vector<Case> cases = {
      {"a port in use", {"agent", busyAddr}, "listen udp " + busyAddr + ": ", false},
      {"an address of no interface here", {"agent", "192.0.2.1:9123"}, "listen udp 192.0.2.1:9123: ", true},
      {"a path in a missing directory", {"agent", missing}, "cannot listen at " + missing + ": no directory " +
                                                               dir.File("no/such/dir"), true},
      {"a file that is not a socket", {"agent", plain}, plain + ": file exists", true},
      {"our own socket before a bad one", {"agent", own, "--logs", plain}, plain + ": file exists", true},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.unixOnly) continue;
#endif
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Inserting after the first element keeps "agent" in place as the command word.
    args.insert(args.begin() + 1, {"--timeout", "5"});  // a bind that wrongly succeeds ends
    QarnRun r = RunQarn(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Slurp(plain), "keep me");
  EXPECT_FALSE(Exists(own)) << "the tool's own socket is removed";
  // The port stays with its owner.
  auto conn = platform::PacketConn::Dial(platform::PacketTransport::kUdp, busyAddr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(AsBytes("still mine"), 1000ms));
  // The datagram can only arrive here if the failed agent left the port with this server. The
  // check has two layers: the call must succeed, and it must also have returned a value.
  auto got = busy->Receive(5000ms);
  ASSERT_TRUE(got && got->has_value());
}

// A socket another process serves is not taken over.
TEST(AgentCommandTest, LeavesASocketThatAnotherProcessServesAlone) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  TempDir dir;
  for (const char* file : {"metric.sock", "metric_sdk1_seqpacket.sock"}) {
    SCOPED_TRACE(file);
    const std::string path = dir.File(file);
    // The test's own server must use the transport the agent picks for this file name, since the
    // test process plays the other process here.
    const auto t = std::string(file).find("seqpacket") != std::string::npos
                       ? platform::PacketTransport::kUnixSeqPacket
                       : platform::PacketTransport::kUnixDatagram;
    {
      auto live = platform::PacketServer::Listen(t, path);
      ASSERT_TRUE(live) << live.error().message;
      QarnRun r = RunQarn({"agent", "--timeout", "5", path});
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err, "qarn: agent: cannot listen at " + path + ": another process serves it\n");
      // Dialing after the agent has exited shows that the socket file was neither deleted nor
      // replaced. live has to stay in scope until then, because it is what answers.
      auto conn = platform::PacketConn::Dial(t, path);
      ASSERT_TRUE(conn) << "the live socket still answers: " << conn.error().message;
    }
  }
}

TEST(AgentCommandTest, UsageErrors) {
  // Each message is searched for as a fragment and each case must exit 2. The host name in the
  // last case uses a domain reserved for examples, which is not expected to resolve.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"agent"}, "expected an ADDRESS, --logs PATH or --defaults"},
      {{"agent", "--logs", "log.sock"}, "--logs needs an absolute socket path, not log.sock"},
      {{"agent", "/tmp/x.sock", "--logs", "/tmp/x.sock"}, "/tmp/x.sock is given twice"},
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
