// Many threads emitting, registering, adding and flushing at once, with the
// queue workers and a real agent socket: nothing is lost or counted twice,
// and (under ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <thread>

#include "agent_reader.h"
#include "metrics/batch_pool.h"
#include "metrics/client_v2.h"
#include "metrics/registry.h"
#include "metrics/sender.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using namespace std::chrono_literals;
using platform::PacketTransport;
using testing::AgentServer;

// Four threads of 3000 rounds give 12000 hits and 12000 timer samples; the registered counter
// grows by 2 a round, so it must end at 24000.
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
      // Threads 0 and 2 share one tag set, 1 and 3 the other, so each tagged series has two
      // writers.
      std::vector<T> tags = {{"thread", std::to_string(t % 2)}};
      for (int i = 0; i < kPerThread; i++) {
        ASSERT_TRUE(c.EmitCounter("hits", 1, tags));
        (*counter)->Incr(2);
        (*timer)->Add(1);
        // Blocking goes on at rounds 0, 1000 and 2000 and off at 500, 1500 and 2500. Each thread's
        // last call is the one at 2500, so the client ends unblocked however the threads
        // interleave.
        if (i % 500 == 0) c.SetBlock(i % 1000 == 0);
      }
    });
  }
  // The emitters finish before the flusher stops, and the final Flush comes after both, so it
  // covers every sample.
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
  // Polls for about 10 seconds at most. A total that is too high also ends the wait and then fails
  // the equality checks.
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
        // Three entries of 1 with the same name and tags must arrive merged, as one record of
        // value 3.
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
    // A fatal assertion here would return with the threads still joinable, and destroying those
    // calls std::terminate.
    EXPECT_GE(recs.size(), 10u);
    for (const auto& r : recs) EXPECT_EQ(r[3], "3");
    done.store(true);
    // Joined inside the block, so the agent outlives the last send and Batching still holds below.
    for (auto& th : threads) th.join();
  }
  EXPECT_TRUE(s.Batching());
  SetAgentSocketCandidates(std::nullopt);
}

}  // namespace
}  // namespace qarn::metrics
