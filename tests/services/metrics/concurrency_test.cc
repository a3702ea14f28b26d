// Many threads emitting, registering, adding and flushing at once, with the
// queue workers and a real agent socket: nothing is lost or counted twice,
// and (under ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent_reader.h"
#include "services/metrics/batch_pool.h"
#include "services/metrics/client_v2.h"
#include "services/metrics/registry.h"
#include "services/metrics/sender.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using namespace std::chrono_literals;
using platform::PacketTransport;
using testing::AgentServer;

constexpr int kThreads = 4;
constexpr int kPerThread = 3000;

TEST(ConcurrencyTest, EverySampleArrivesOnce) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  qarn::testing::TempDir dir;
  AgentServer agent(PacketTransport::kUnixDatagram, dir.File("agent.sock"));
  StartQueueWorkers();
  auto& c = MetricsClientV2::New(agent.address(), "conc", true);
  auto counter = c.RegisterCounter("registered", std::vector<T>{{"k", "v"}});
  auto timer = c.RegisterTimer("lat");
  ASSERT_TRUE(counter && timer);

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) {
      c.Flush();
      FlushClients();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<T> tags = {{"thread", std::to_string(t % 2)}};
      for (int i = 0; i < kPerThread; i++) {
        ASSERT_TRUE(c.EmitCounter("hits", 1, tags));
        (*counter)->Incr(2);
        (*timer)->Add(1);
        if (i % 500 == 0) c.SetBlock(i % 1000 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  done.store(true);
  flusher.join();
  c.Flush();

  auto sum = [&](const std::string& name) {
    double total = 0;
    for (const auto& r : agent.AllRecords()) {
      if (r[2] == name) total += std::stod(r[3]);
    }
    return total;
  };
  const double n = kThreads * kPerThread;
  for (int i = 0; i < 1000 && (sum("conc.hits") < n || sum("conc.registered") < 2 * n || sum("conc.lat") < n); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sum("conc.hits"), n);
  EXPECT_EQ(sum("conc.registered"), 2 * n);
  EXPECT_EQ(sum("conc.lat"), n);
  EXPECT_EQ((*counter)->Count(), 2 * n);
}

TEST(ConcurrencyTest, SendersLeaveBlackholeModeWhileOthersSend) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  qarn::testing::TempDir dir;
  std::string path = dir.File("metric.sock");
  SetAgentSocketCandidates(std::vector<std::string>{path});
  Sender s(SenderConf{"127.0.0.1:9123", false});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      auto tags = std::make_shared<CachedTags>();
      while (!done.load()) {
        MetricEntities batch(3);
        for (auto& e : batch) {
          e.mt = kCounter;
          e.name = "x";
          e.v = 1;
          e.tt = tags;
        }
        s.SendCounter(batch);
      }
    });
  }
  std::this_thread::sleep_for(20ms);
  {
    AgentServer agent(PacketTransport::kUnixDatagram, path);
    auto recs = agent.WaitRecords(10);
    EXPECT_GE(recs.size(), 10u);
    for (const auto& r : recs) EXPECT_EQ(r[3], "3");
    done.store(true);
    for (auto& th : threads) th.join();
  }
  EXPECT_TRUE(s.Batching());
  SetAgentSocketCandidates(std::nullopt);
}

// A sender that counts what reaches it, per name and tag text, and
// remembers which entry each tag text came with.
class TallySender : public SenderInterface {
 public:
  void Send(MetricEntities& b) override { Add(b); }
  void SendCounter(MetricEntities& b) override { Add(b); }
  std::map<std::string, double> totals;
  std::map<std::string, std::set<const CachedTags*>> entries;

 private:
  void Add(MetricEntities& b) {
    std::lock_guard lock(mu_);
    for (const auto& e : b) {
      totals[e.name + "|" + e.tt->tb] += e.v;
      entries[e.tt->tb].insert(e.tt.get());
    }
  }
  std::mutex mu_;
};

// Threads emitting the same tag sets into one cache while another flushes:
// every sample is counted once, and a tag set has one entry (its identity
// is the aggregation key) whichever thread found it. Full batches are sent
// in the emitting threads.
TEST(ConcurrencyTest, CountsFromSeveralThreadsAreExactAndShareOneEntryPerTagSet) {
  GlobalTags globals;
  TagCache tags(&globals);
  TallySender sender;
  AsyncQueue queue(1);  // unused: blocking mode
  MetricCache cache(&sender, &queue);
  cache.SetBlock(true);
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) cache.Flush();
  });
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::vector<T> shared = {{"k", "shared"}, {"empty", ""}};  // the invalid tag is left out
      const std::vector<T> own = {{"k", "t" + std::to_string(t)}};
      for (int i = 0; i < kEach; i++) {
        MetricEntity e;
        e.mt = i % 2 ? kCounter : kTimer;
        e.name = "n";
        e.v = 1;
        e.tt = tags.GetOrCreate(i % 3 ? shared : own);
        ASSERT_TRUE(cache.Send(std::move(e)));
      }
    });
  }
  for (auto& th : threads) th.join();
  done.store(true);
  flusher.join();
  cache.Flush();

  const double shared_n = kThreads * double(kEach - (kEach + 2) / 3);
  EXPECT_EQ(sender.totals["n|k=shared"], shared_n);
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(sender.totals["n|k=t" + std::to_string(t)], (kEach + 2) / 3) << t;
  EXPECT_EQ(sender.totals.size(), size_t(kThreads + 1));
  for (const auto& [text, found] : sender.entries) EXPECT_EQ(found.size(), 1u) << text;
}

// Declarations made while other threads emit: a name is found once it is
// declared, with its type, and names declared earlier stay found while the
// table grows.
TEST(ConcurrencyTest, DeclarationsGrowWhileOthersEmit) {
  auto& c = MetricsClientV2::New("blackhole", "decl", false);
  ASSERT_TRUE(c.DefineCounter("first"));
  std::atomic<int> declared{0};
  std::thread definer([&] {
    for (int i = 0; i < 300; i++) {
      ASSERT_TRUE(c.DefineCounter("c" + std::to_string(i)));
      declared.store(i + 1);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&] {
      while (declared.load() < 300) {
        const int n = declared.load();
        ASSERT_TRUE(c.EmitCounter("first", 1));
        if (n > 0) {
          ASSERT_TRUE(c.EmitCounter("c" + std::to_string(n - 1), 1));
        }
        auto bad = c.EmitTimer("first", 1);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "emit bad metrics type");
      }
    });
  }
  definer.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.EmitCounter("c299", 1).has_value(), true);
  EXPECT_EQ(c.EmitCounter("c300", 1).error().message, "emit undefined metrics");
  EXPECT_EQ(c.DefineTimer("c7").error().message, "duplicated metrics name");
}

}  // namespace
}  // namespace qarn::metrics
