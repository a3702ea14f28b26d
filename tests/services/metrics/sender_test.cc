/*
 * Drives a Sender against real agent sockets in a temp dir and checks what arrives, what is
 * counted as unsent and which writer is in use. A batch goes in through Send or SendCounter, is
 * turned into records and leaves in datagrams, which the agent side decodes again. The probe
 * candidates, the diagnostic printer and the debug flag are shared by the whole process, so the
 * fixture sets or restores them around each test.
 */
#include "services/metrics/sender.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_reader.h"
#include "services/metrics/record.h"
#include "services/metrics/settings.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using namespace std::chrono_literals;
using platform::PacketTransport;
using qarn::testing::TempDir;
using testing::AgentServer;
using testing::Record;

// Each call makes a new object, and merging goes by the object rather than its text, so samples
// meant to merge must share one result.
std::shared_ptr<const CachedTags> Tags(std::string tb) { return std::make_shared<CachedTags>(CachedTags{std::move(tb)}); }

MetricEntity Sample(int32_t mt, std::string prefix, std::string name, double v,
                    std::shared_ptr<const CachedTags> tt) {
  MetricEntity e;
  e.mt = mt;
  e.prefix = std::move(prefix);
  e.name = std::move(name);
  e.v = v;
  e.tt = std::move(tt);
  return e;
}

// Candidates point into a temp dir for every test and back to the real
// paths afterwards.
class SenderTest : public ::testing::Test {
 protected:
  // An empty list leaves nothing to probe, unlike nullopt, which selects the real paths. A test
  // that sets no candidates therefore cannot find an agent running on the host.
  void SetUp() override { SetAgentSocketCandidates(std::vector<std::string>{}); }
  void TearDown() override {
    SetAgentSocketCandidates(std::nullopt);
    // A test's printer may hold a reference to a local of that test, so it must not stay installed
    // once the test is over.
    SetDiagnosticPrinter(nullptr);
    SetDebug(false);
  }
  TempDir dir_;
};

TEST_F(SenderTest, CounterSamplesOfOneIdentityArriveAsOneRecord) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentServer agent(PacketTransport::kUnixDatagram, dir_.File("agent.sock"));
  Sender s(SenderConf{agent.address(), false});
  auto a1 = Tags("a=1");
  auto other = Tags("a=1");  // same text, another tag set: another identity
  // Samples merge on type, name and tag object even when others stand between them: 1 + 2 + 3
  // gives 6 around the meter. The merged record keeps the place of its first sample, and all three
  // records share one datagram.
  MetricEntities batch = {
      Sample(kCounter, "svc", "req", 1, a1), Sample(kCounter, "svc", "req", 2, a1),
      Sample(kMeter, "svc", "req", 10, a1),  Sample(kCounter, "svc", "req", 3, a1),
      Sample(kCounter, "svc", "req", 5, other),
  };
  s.SendCounter(batch);
  auto recs = agent.WaitRecords(3);
  ASSERT_EQ(agent.Datagrams().size(), 1u);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Record{"emit", "counter", "svc.req", "6", "a=1", ""}));
  EXPECT_EQ(recs[1], (Record{"emit", "meter", "svc.req", "10", "a=1", ""}));
  EXPECT_EQ(recs[2], (Record{"emit", "counter", "svc.req", "5", "a=1", ""}));
}

// A failed write counts its records and every sample merged into them, so
// the samples lost add up to what was emitted.
TEST_F(SenderTest, AFailedWriteCountsTheSamplesItsRecordsCarried) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  // An explicit path is kept although nothing listens there, so the writes fail and are counted
  // instead of being discarded silently.
  Sender s(SenderConf{dir_.File("absent.sock"), false});
  auto a1 = Tags("a=1");
  MetricEntities counters = {
      Sample(kCounter, "svc", "req", 1, a1), Sample(kCounter, "svc", "req", 2, a1),
      Sample(kMeter, "svc", "req", 10, a1),  Sample(kCounter, "svc", "req", 3, a1),
      Sample(kCounter, "svc", "other", 5, a1),
  };
  // The free functions total over all senders in the process, so they are compared with a starting
  // value and only from below; the sender's own counts are exact.
  const uint64_t records0 = UnsentRecords(), samples0 = UnsentSamples();
  s.SendCounter(counters);
  // The three "req" counters share a record, the meter and "other" have one each: 3 records for 5
  // samples. The two timers below add 2 to both, giving 5 and 7.
  EXPECT_EQ(s.UnsentRecords(), 3u);
  EXPECT_EQ(s.UnsentSamples(), 5u);
  MetricEntities others = {Sample(kTimer, "svc", "lat", 1, a1), Sample(kTimer, "svc", "lat", 2, a1)};
  s.Send(others);  // never merged: a record per sample
  EXPECT_EQ(s.UnsentRecords(), 5u);
  EXPECT_EQ(s.UnsentSamples(), 7u);
  EXPECT_GE(UnsentRecords() - records0, 5u);
  EXPECT_GE(UnsentSamples() - samples0, 7u);
}

TEST_F(SenderTest, BatchesSplitAtTheDatagramLimitAndAnOversizedSampleIsDropped) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentServer agent(PacketTransport::kUnixDatagram, dir_.File("agent.sock"));
  Sender s(SenderConf{agent.address(), false});
  auto tags = Tags("k=v");
  MetricEntities batch;
  // 1000-byte names: 32 records fill a datagram (32 * ~1035 bytes).
  for (int i = 0; i < 40; i++) batch.push_back(Sample(kTimer, "p", std::string(1000, 'a' + i % 26), i, tags));
  // Placed among the others so that the checks below show that dropping it neither loses nor
  // reorders the samples on either side.
  batch.insert(batch.begin() + 5, Sample(kTimer, "p", std::string(40000, 'z'), 1, tags));

  // The notice goes to the real standard error.
  std::string err_path = dir_.File("stderr");
  // Flushed before the switch so that earlier output stays out of the file, and again after Send
  // so that the notice is in the file before descriptor 2 is put back.
  fflush(stderr);
  int saved = dup(2);
  FILE* f = std::fopen(err_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), 2);
  s.Send(batch);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);

  auto recs = agent.WaitRecords(40);
  ASSERT_EQ(recs.size(), 40u);
  auto datagrams = agent.Datagrams();
  // Forty records of a little over 1000 bytes come to about 41 KB, more than one datagram may
  // hold.
  EXPECT_GE(datagrams.size(), 2u);
  for (const Bytes& d : datagrams) EXPECT_LE(d.size(), kMaxBatchDatagram);
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(recs[i][2], "p." + std::string(1000, 'a' + i % 26));
    EXPECT_EQ(recs[i][3], std::to_string(i));
  }
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[ERROR] basekit/metrics: timer 'p." + std::string(40000, 'z') + "' metrics too large"),
            std::string::npos);
}

TEST_F(SenderTest, UdpSendsOneDatagramPerSample) {
  AgentServer agent(PacketTransport::kUdp, "127.0.0.1:0");
  Sender s(SenderConf{agent.address(), true});
  EXPECT_FALSE(s.Batching());
  auto tags = Tags("");
  MetricEntities batch = {Sample(kStore, "", "a", 1, tags), Sample(kStore, "", "b", 2, tags),
                          Sample(kStore, "", "c", 3, tags)};
  s.Send(batch);
  auto recs = agent.WaitRecords(3);
  EXPECT_EQ(agent.Datagrams().size(), 3u);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2], (Record{"emit", "store", "c", "3", "", ""}));
  EXPECT_EQ(testing::Records(agent.Datagrams()[0]).size(), 1u);
  // In msgpack 0xDC opens an array whose count is in the next two bytes. A 6 in byte 2 is thus the
  // number of fields in a record, where a batch would give its number of records.
  EXPECT_EQ(agent.Datagrams()[0][0], 0xDC) << "a lone record, not a batch of one";
  EXPECT_EQ(agent.Datagrams()[0][2], 6);
}

TEST_F(SenderTest, ProbingTakesTheFirstReachableCandidate) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  std::string missing = dir_.File("missing.sock");
  std::string seq = dir_.File("metric_sdk1_seqpacket.sock");
  std::string dgram = dir_.File("metric.sock");
  std::string stale = dir_.File("stale.sock");
  AgentServer seq_agent(PacketTransport::kUnixSeqPacket, seq);
  AgentServer dgram_agent(PacketTransport::kUnixDatagram, dgram);
  {
    // A socket file whose server is gone refuses connections.
    auto gone = platform::PacketServer::Listen(PacketTransport::kUnixDatagram, stale);
    ASSERT_TRUE(gone);
    // The file is moved aside while the server still exists and moved back once it is gone, so
    // that clean-up of the original path cannot remove it. What remains is a socket file with no
    // listener.
    std::rename(stale.c_str(), (stale + ".keep").c_str());
  }
  std::rename((stale + ".keep").c_str(), stale.c_str());
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {{missing, stale, seq, dgram}, seq},
      {{missing, dgram, seq}, dgram},
      {{missing, stale}, "blackhole"},
      {{}, "blackhole"},
  };
  // The order of the list decides, not the kind of socket: the same two live agents win in turn as
  // they change places. A missing or refusing path is passed over, and with none left the answer
  // is "blackhole".
  for (const auto& c : cases) {
    SetAgentSocketCandidates(c.candidates);
    EXPECT_EQ(GetSocketPath(), c.want);
  }
}

TEST_F(SenderTest, BlackholeDiscardsUntilTheAgentAppears) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  std::string path = dir_.File("metric_sdk1_seqpacket.sock");
  SetAgentSocketCandidates(std::vector<std::string>{path});
  Sender s(SenderConf{std::string(kFallbackAddress), false});
  MetricEntities first = {Sample(kStore, "", "before", 1, Tags(""))};
  s.Send(first);
  EXPECT_EQ(s.CurrentWriter(), TheDiscardWriter());
  EXPECT_FALSE(s.Batching());

  AgentServer agent(PacketTransport::kUnixSeqPacket, path);
  // This one send both finds the agent and delivers its own sample. The earlier sample was
  // discarded, not queued, so "after" is the only record.
  MetricEntities second = {Sample(kStore, "", "after", 2, Tags(""))};
  s.Send(second);
  auto recs = agent.WaitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][2], "after");
  EXPECT_TRUE(s.Batching());
}

TEST_F(SenderTest, AnExplicitBlackholeNeverProbes) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  std::string path = dir_.File("metric.sock");
  AgentServer agent(PacketTransport::kUnixDatagram, path);
  SetAgentSocketCandidates(std::vector<std::string>{path});
  Sender s(SenderConf{"blackhole", false});
  MetricEntities batch = {Sample(kStore, "", "x", 1, Tags(""))};
  s.Send(batch);
  s.Send(batch);
  EXPECT_EQ(s.CurrentWriter(), TheDiscardWriter());
  // Gives a datagram sent by mistake time to arrive; without the wait the agent could look empty
  // too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(agent.Datagrams().empty());
}

// The heading counts samples, 3 here, while the lines below it are per type and name: the two
// timers share one and the store of the same name has its own. They appear even though no agent is
// reachable.
TEST_F(SenderTest, DebugLinesNameEachDistinctMetricOnce) {
  std::vector<std::string> lines;
  SetDiagnosticPrinter([&](std::string_view l) { lines.emplace_back(l); });
  SetDebug(true);
  SetAgentSocketCandidates(std::vector<std::string>{dir_.File("none.sock")});
  Sender s(SenderConf{std::string(kFallbackAddress), false});
  auto t = Tags("");
  MetricEntities batch = {Sample(kTimer, "svc", "lat", 1, t), Sample(kTimer, "svc", "lat", 2, t),
                          Sample(kStore, "svc", "lat", 2, t)};
  s.Send(batch);
  EXPECT_EQ(lines, (std::vector<std::string>{"[DEBUG] basekit/metrics: sending 3 metrics to server:",
                                             "[DEBUG] timer 'svc.lat'", "[DEBUG] store 'svc.lat'"}));
}

TEST_F(SenderTest, WriterFailuresStayInsideAndTheNextWriteReconnects) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  std::string path = dir_.File("late.sock");
  Writer* w = GetOrCreateWriter(path);
  // One address has one writer, so the failure below and the later success go through the same
  // object and show that it dials again by itself.
  EXPECT_EQ(w, GetOrCreateWriter(path));
  EXPECT_FALSE(w->Write(AsBytes("lost")));
  AgentServer agent(PacketTransport::kUnixDatagram, path);
  auto n = w->Write(AsBytes("kept"));
  ASSERT_TRUE(n) << n.error().message;
  for (int i = 0; i < 100 && agent.Datagrams().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(agent.Datagrams().size(), 1u);
  EXPECT_EQ(agent.Datagrams()[0], ToBytes("kept"));
}

TEST_F(SenderTest, ConcurrentWritersKeepAtMostFourConnections) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentServer agent(PacketTransport::kUnixSeqPacket, dir_.File("pool_seqpacket.sock"));
  auto* w = static_cast<MetricsWriter*>(GetOrCreateWriter(agent.address()));
  std::atomic<size_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([w, &written] {
      // A dial can fail while the agent's accept backlog is full; that
      // datagram is dropped like any transport failure.
      for (int i = 0; i < 200; i++) written += w->Write(AsBytes("x")).has_value();
    });
  }
  for (auto& t : threads) t.join();
  // The limit applies to connections kept in the pool, read after all eight threads have finished.
  EXPECT_GE(w->pooled(), 1u);
  EXPECT_LE(w->pooled(), kMaxPooledConns);
  EXPECT_GT(written.load(), 0u);
  // Only writes that reported success are expected at the agent, which may still be reading; the
  // loop waits up to 500 * 10 ms, 5 seconds, for it to catch up.
  for (int i = 0; i < 500 && agent.Datagrams().size() < written.load(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(agent.Datagrams().size(), written.load());
}

}  // namespace
}  // namespace qarn::metrics
