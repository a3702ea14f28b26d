// The log agent client against real sockets: a sequenced-packet server plays
// the log agent (its packets decoded with protoc-generated code), and a
// datagram server plays the metrics agent the client counts itself to (its
// records decoded with msgpack-cxx).
#include "services/logs/agent_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_msg.pb.h"
#include "services/logs/agent_provider.h"
#include "services/metrics/sender.h"
#include "services/metrics/start.h"
#include "support/testutil.h"
#include "../metrics/agent_reader.h"

namespace qarn::logs {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::PacketServer;
using platform::PacketTransport;
using qarn::testing::TempDir;

// The metrics agent lives as long as the test program: the client's metrics
// client is shared per process and keeps the socket it found first.
struct MetricsAgent {
  TempDir dir;
  std::unique_ptr<metrics::testing::AgentServer> server;
};

MetricsAgent* g_metrics_agent = nullptr;

class MetricsAgentEnvironment : public ::testing::Environment {
 public:
  // Made once and kept across repeats: the metrics client keeps the socket
  // it found first.
  void SetUp() override {
    if (g_metrics_agent) return;
    g_metrics_agent = new MetricsAgent();
    const std::string path = g_metrics_agent->dir.File("metric.sock");
    metrics::SetAgentSocketCandidates(std::vector<std::string>{path});
    g_metrics_agent->server = std::make_unique<metrics::testing::AgentServer>(PacketTransport::kUnixDatagram, path);
    metrics::Start(metrics::DeploymentTags{});
  }
  ~MetricsAgentEnvironment() override {
    delete g_metrics_agent;
    g_metrics_agent = nullptr;
  }
};
const auto* const kMetricsAgentEnvironment = ::testing::AddGlobalTestEnvironment(new MetricsAgentEnvironment());

MetricsAgent& metricsAgent() { return *g_metrics_agent; }

metrics::MetricsClient* agentMetrics() {
  metricsAgent();
  return &metrics::MetricsClient::NewDefault(kLogAgentMetricsPrefix, true);
}

// Counts sums what the metrics agent received for `task`, by outcome
// ("success" or the error reason).
std::map<std::string, double> Counts(const std::string& task) {
  std::map<std::string, double> out;
  const std::string name = std::string(kLogAgentMetricsPrefix) + "." + task + ".send";
  for (const auto& r : metricsAgent().server->AllRecords()) {
    if (r.size() != 6 || r[2] != name) continue;
    EXPECT_EQ(r[1], "counter");
    std::string outcome;
    if (r[4].find("status=success") != std::string::npos) {
      outcome = "success";
    } else {
      auto at = r[4].find("reason=");
      EXPECT_NE(at, std::string::npos) << r[4];
      EXPECT_NE(r[4].find("status=error"), std::string::npos) << r[4];
      if (at == std::string::npos) continue;
      outcome = r[4].substr(at + 7, r[4].find('|', at) - at - 7);
    }
    out[outcome] += std::strtod(r[3].c_str(), nullptr);
  }
  return out;
}

double Total(const std::map<std::string, double>& counts) {
  double t = 0;
  for (const auto& [k, v] : counts) t += v;
  return t;
}

// WaitCounts waits (generously) until `task`'s counts add up to `n`.
std::map<std::string, double> WaitCounts(const std::string& task, double n) {
  const auto until = Clock::now() + 10s;
  for (;;) {
    auto c = Counts(task);
    if (Total(c) >= n || Clock::now() > until) return c;
    std::this_thread::sleep_for(10ms);
  }
}

// LogAgent receives packets on a sequenced-packet socket in a thread of its
// own and decodes each as a MsgBatch.
class LogAgent {
 public:
  explicit LogAgent(const std::string& path) {
    auto s = PacketServer::Listen(PacketTransport::kUnixSeqPacket, path);
    if (!s) {
      ADD_FAILURE() << s.error().message;
      return;
    }
    server_ = std::move(*s);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto got = server_.Receive(20ms);
        if (!got || !got->has_value()) continue;
        model::MsgBatch batch;
        const Bytes& packet = **got;
        if (!batch.ParseFromArray(packet.data(), static_cast<int>(packet.size()))) {
          ADD_FAILURE() << "undecodable packet of " << packet.size() << " bytes";
          continue;
        }
        std::lock_guard lock(mu_);
        sizes_.push_back(packet.size());
        batches_.push_back(std::move(batch));
      }
    });
  }
  ~LogAgent() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::vector<model::MsgBatch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<size_t> PacketSizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  size_t MsgCount() {
    size_t n = 0;
    for (const auto& b : Batches()) n += static_cast<size_t>(b.msgs_size());
    return n;
  }
  // WaitMsgs waits (generously) until `n` messages arrived in all.
  bool WaitMsgs(size_t n) {
    const auto until = Clock::now() + 10s;
    while (MsgCount() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  PacketServer server_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<model::MsgBatch> batches_;
  std::vector<size_t> sizes_;
  std::thread thread_;
};

Msg makeMsg(std::string text, StringMap tags = {}) {
  Msg m;
  m.msg = std::move(text);
  m.tags = std::move(tags);
  return m;
}

class AgentClientTest : public ::testing::Test {
 protected:
  // Task names are unique per test run, so the metrics of one run (or of a
  // repeat) never add to another's.
  std::string Task(const std::string& base) const { return base + "." + std::to_string(run_); }

  // A client for this test's agent path; a long flush latency keeps the tick
  // out of tests that look at how batches are cut.
  std::shared_ptr<AgentClient> Client(uint32_t flushLatencyMs = 200, uint32_t workers = 1) {
    AgentClientOptions o;
    o.socket_path = path_;
    o.metrics = agentMetrics();
    o.sender.BatchFlushLatencyMs = flushLatencyMs;
    o.sender.WorkerNum = workers;
    auto c = std::make_shared<AgentClient>(std::move(o));
    clients_.push_back(c);
    return c;
  }
  void TearDown() override {
    for (auto& c : clients_) c->GracefullyExit();
  }

  static inline int runs_ = 0;
  const int run_ = ++runs_;
  TempDir dir_;
  const std::string path_ = dir_.File("unixpacket_v2.sock");
  std::vector<std::shared_ptr<AgentClient>> clients_;
};

TEST_F(AgentClientTest, BatchesPerTaskNameAndFlushesOnExit) {
  LogAgent agent(path_);
  auto client = Client(60000);
  const std::string alpha = Task("alpha"), beta = Task("beta");
  ASSERT_TRUE(client->Send(alpha, makeMsg("a1", {{"k", "v"}})));
  ASSERT_TRUE(client->Send(beta, makeMsg("b1")));
  // The task name wins over a "_taskName" tag that says otherwise.
  ASSERT_TRUE(client->Send(alpha, makeMsg("a2", {{"_taskName", "other"}, {"x", ""}})));
  ASSERT_TRUE(client->Send(beta, makeMsg("")));
  ASSERT_TRUE(client->Send(alpha, makeMsg("a3")));
  // Nothing is due yet; leaving flushes every sender's batch.
  client->GracefullyExit();
  ASSERT_TRUE(agent.WaitMsgs(5));

  std::map<std::string, std::vector<std::string>> texts;
  const auto batches = agent.Batches();
  ASSERT_EQ(batches.size(), 2u);  // one packet per task
  for (const auto& b : batches) {
    const std::string task = b.msgs(0).tags().at("_taskName");
    for (const auto& m : b.msgs()) {
      EXPECT_EQ(m.tags().at("_taskName"), task);
      texts[task].push_back(m.msg());
    }
  }
  EXPECT_EQ(texts[alpha], (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(texts[beta], (std::vector<std::string>{"b1", ""}));
  const auto& first = batches[0].msgs(0).tags().at("_taskName") == alpha ? batches[0] : batches[1];
  EXPECT_EQ(first.msgs(0).tags().size(), 2u);
  EXPECT_EQ(first.msgs(0).tags().at("k"), "v");
  EXPECT_EQ(first.msgs(1).tags().size(), 2u);
  EXPECT_EQ(first.msgs(1).tags().at("x"), "");

  const auto counts = WaitCounts(alpha, 3);
  EXPECT_EQ(counts, (std::map<std::string, double>{{"success", 3}}));
  // A later Send starts a fresh sender; exiting twice is harmless.
  client->GracefullyExit();
  EXPECT_EQ(client->SenderFor(alpha), nullptr);
  ASSERT_TRUE(client->Send(alpha, makeMsg("a4")));
  ASSERT_NE(client->SenderFor(alpha), nullptr);
  client->GracefullyExit();
  EXPECT_TRUE(agent.WaitMsgs(6));
}

TEST_F(AgentClientTest, UnfilledBatchLeavesOnItsOwn) {
  LogAgent agent(path_);
  auto client = Client();
  const std::string tick = Task("tick");
  ASSERT_TRUE(client->Send(tick, makeMsg("one")));
  ASSERT_TRUE(client->Send(tick, makeMsg("two")));
  ASSERT_TRUE(agent.WaitMsgs(2));  // no exit: the tick sends it
  std::vector<std::string> texts;
  for (const auto& b : agent.Batches()) {
    for (const auto& m : b.msgs()) texts.push_back(m.msg());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST_F(AgentClientTest, PacketsAreCutAtTheSizeLimit) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // message lengths sent, in order
    // Per packet: the lengths of its messages.
    std::vector<std::vector<size_t>> packets;
  };
  const Case cases[] = {
      // The batch so far leaves first; the long message is cut to 30720
      // bytes and goes alone.
      {"oversized message", {10, 40000, 20}, {{10}, {30720}, {20}}},
      // The limit is checked after adding, so the packet may exceed it.
      {"limit crossed", {20000, 20000, 5}, {{20000, 20000}, {5}}},
      {"exactly at the limit", {30720, 7}, {{30720}, {7}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogAgent agent(path_);
    auto client = Client(60000);
    const std::string task = Task("cut" + std::to_string(round++));
    size_t total = 0;
    for (size_t n : c.sizes) {
      ASSERT_TRUE(client->Send(task, makeMsg(std::string(n, 'm'), {{"keep", "me"}})));
    }
    for (const auto& p : c.packets) total += p.size();
    client->GracefullyExit();
    ASSERT_TRUE(agent.WaitMsgs(total));
    const auto batches = agent.Batches();
    ASSERT_EQ(batches.size(), c.packets.size());
    for (size_t i = 0; i < batches.size(); i++) {
      std::vector<size_t> got;
      for (const auto& m : batches[i].msgs()) {
        got.push_back(m.msg().size());
        EXPECT_EQ(m.tags().at("keep"), "me");
      }
      EXPECT_EQ(got, c.packets[i]) << "packet " << i;
    }
  }
}

TEST_F(AgentClientTest, FullQueueRefusesAndCounts) {
  // A sender without a worker: nobody takes from its queue.
  auto client = Client(200, 0);
  const std::string full = Task("full");
  for (int i = 0; i < 4096; i++) ASSERT_TRUE(client->Send(full, makeMsg("m"))) << i;
  auto refused = client->Send(full, makeMsg("one too many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "[logagent-gosdk] channel full");
  EXPECT_EQ(WaitCounts(full, 1), (std::map<std::string, double>{{"asyncWrite", 1}}));
  EXPECT_EQ(client->DroppedRecords(), 1u);
  // A fresh sender after the exit has room again; what the old one still
  // held is dropped, and counted.
  const uint64_t process0 = logs::DroppedAgentRecords();
  client->GracefullyExit();
  EXPECT_EQ(client->DroppedRecords(), 1u + 4096u);
  EXPECT_GE(logs::DroppedAgentRecords() - process0, 4096u);
  EXPECT_TRUE(client->Send(full, makeMsg("m")));
}

TEST_F(AgentClientTest, AbsentAgentIsRetriedAtMostOncePerSecondUntilItAppears) {
  auto client = Client();
  const std::string late = Task("late");
  const auto start = Clock::now();
  // About seven flushes' worth of records while nobody listens.
  for (int i = 0; i < 50; i++) {
    ASSERT_TRUE(client->Send(late, makeMsg("lost " + std::to_string(i))));
    std::this_thread::sleep_for(50ms);
  }
  auto sender = client->SenderFor(late);
  ASSERT_NE(sender, nullptr);
  const uint64_t attempts = sender->connect_attempts();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  // The worker's first try, the full bucket, one token a second.
  EXPECT_LE(attempts, 2 + static_cast<uint64_t>(elapsed));
  EXPECT_GE(attempts, 2u);
  // Every dropped batch was counted, as a rate-limit error: the immediate
  // retry after a failed connect never finds a token.
  auto counts = WaitCounts(late, 50);
  EXPECT_GT(counts["connRateLimit"], 0);
  EXPECT_EQ(counts.count("success"), 0u);

  LogAgent agent(path_);
  int found = 0;
  while (found < 200 && agent.MsgCount() == 0) {
    ASSERT_TRUE(client->Send(late, makeMsg("found " + std::to_string(found++))));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(agent.MsgCount(), 0u) << "the client never reconnected";
  client->GracefullyExit();
  // Every record is counted once: the lost ones as errors, the rest as
  // successes, and exactly those reached the agent.
  counts = WaitCounts(late, 50 + found);
  EXPECT_EQ(Total(counts), 50 + found);
  EXPECT_EQ(client->DroppedRecords(), static_cast<uint64_t>(Total(counts) - counts["success"]));
  ASSERT_TRUE(agent.WaitMsgs(static_cast<size_t>(counts["success"])));
  EXPECT_EQ(agent.MsgCount(), static_cast<size_t>(counts["success"]));
  for (const auto& b : agent.Batches()) {
    for (const auto& m : b.msgs()) EXPECT_EQ(m.msg().rfind("found ", 0), 0u) << m.msg();
  }
}

TEST_F(AgentClientTest, AgentThatNeverReadsDoesNotHangTheSender) {
  // A listener that never accepts: connections succeed, and writes succeed
  // until the socket's buffer is full, then wait out their deadline.
  auto listener = PacketServer::Listen(PacketTransport::kUnixSeqPacket, path_);
  ASSERT_TRUE(listener) << listener.error().message;
  auto client = Client();
  const std::string stall = Task("stall");
  const std::string big(25000, 'z');
  constexpr int kSent = 120;  // about 3 MB, far beyond any socket buffer
  for (int i = 0; i < kSent; i++) ASSERT_TRUE(client->Send(stall, makeMsg(big)));
  client->GracefullyExit();  // returns: every write has its deadline
  auto counts = WaitCounts(stall, kSent);
  EXPECT_EQ(Total(counts), kSent);  // every record accounted for exactly once
  EXPECT_EQ(client->DroppedRecords(), static_cast<uint64_t>(kSent - counts["success"]));
  // Some packets fit in the socket's buffer; once it is full, writes time
  // out, and with the one reconnect token spent the rest are dropped.
  EXPECT_GT(counts["success"], 0);
  EXPECT_GT(counts["connWriteError"] + counts["connRateLimit"], 0);
}

TEST_F(AgentClientTest, StartUpInstallsTheProcessClientBehindTheProvider) {
  // The process's client is made once, so its path outlives this test.
  const std::string path = metricsAgent().dir.File("process-agent.sock");
  SetLogAgentSocketPath(path);
  SetDefaultAgentSink(nullptr);
  LogAgent agent(path);
  auto client = StartAgentClient();
  SetLogAgentSocketPath(std::nullopt);
  EXPECT_EQ(StartAgentClient(), client);  // once per process
  ASSERT_EQ(DefaultAgentSink(), client);
  EXPECT_FALSE(client->debug());

  AgentProvider provider(0, false, nullptr);
  ASSERT_TRUE(provider.Init());
  ASSERT_TRUE(provider.WriteMsgKVs(2, "served", {{"psm", "demo.svc"}, {"level", "Info"}}, {{"_psm", "x"}}));
  ASSERT_TRUE(provider.Destroy());  // flushes through GracefullyExit
  ASSERT_TRUE(agent.WaitMsgs(1));
  const auto batches = agent.Batches();
  const auto& m = batches[0].msgs(0);
  EXPECT_EQ(m.msg(), "served");
  EXPECT_EQ(m.tags().at("_taskName"), "demo.svc");
  EXPECT_EQ(m.tags().at("_psm"), "demo.svc");
  EXPECT_EQ(m.tags().at("_level"), "Info");
  SetDefaultAgentSink(nullptr);
}

}  // namespace
}  // namespace qarn::logs
