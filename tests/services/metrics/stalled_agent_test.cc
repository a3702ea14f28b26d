// An agent that stops reading must not hold up the process: the periodic
// tasks of every library share one scheduler thread, and the metrics flush
// ticks there beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/metrics/client.h"
#include "services/metrics/client_v2.h"
#include "services/metrics/metric_cache.h"
#include "services/metrics/registry.h"
#include "platform/background.h"
#include "platform/packet_socket.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StalledAgentTest, PeriodicTasksKeepTheirScheduleWhileTheAgentStopsReading) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  qarn::testing::TempDir dir;
  // Bound and never read: once its queue is full every write waits out its
  // deadline.
  auto agent = platform::PacketServer::Listen(platform::PacketTransport::kUnixDatagram, dir.File("agent.sock"));
  ASSERT_TRUE(agent) << agent.error().message;
  const std::string addr = agent->LocalAddress();
  StartPeriodicFlush();

  // Six busy clients: three on the common 200 ms flush, two with loops of
  // their own (registered metrics too), one of the older kind.
  std::vector<MetricsClientV2*> v2;
  for (const char* p : {"a", "b", "c", "own1", "own2"}) v2.push_back(&MetricsClientV2::New(addr, p, true));
  v2[3]->SetFlushInterval(100ms);
  v2[4]->SetFlushInterval(150ms);
  MetricsClient& v1 = MetricsClient::New(addr, "old", true);
  auto counter = v2[3]->RegisterCounter("reg");
  auto timer = v2[4]->RegisterTimer("lat");
  ASSERT_TRUE(counter && timer);

  std::atomic<bool> done{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 6; t++) {
    emitters.emplace_back([&, t] {
      for (int i = 0; !done.load(); i++) {
        for (int k = 0; k < 20; k++) {
          const std::vector<T> tags = {{"k", std::to_string(k % 4)}};
          if (t < 5) {
            (void)v2[t]->EmitCounter("hits", 1, tags);
            (void)v2[t]->EmitStore("level", i, tags);
          } else {
            (void)v1.EmitCounter("hits", 1, "", {{"k", std::to_string(k % 4)}});
          }
        }
        (*counter)->Incr(1);
        (*timer)->Add(i);
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // The probe: a 100 ms periodic task like every other in the process.
  std::mutex mu;
  std::vector<Clock::time_point> ticks;
  std::stop_source stop;
  const Clock::time_point start = Clock::now();
  platform::StartPeriodicTask(
      "probe", 100ms,
      [&] {
        std::lock_guard lock(mu);
        ticks.push_back(Clock::now());
      },
      stop);
  std::this_thread::sleep_for(6s + 20ms);
  stop.request_stop();
  done.store(true);
  for (auto& th : emitters) th.join();

  std::lock_guard lock(mu);
  EXPECT_GE(ticks.size(), 55u);
  Clock::time_point prev = start;
  for (size_t i = 0; i < ticks.size(); i++) {
    const auto since = ticks[i] - start;
    const auto late = since % 100ms;  // past its slot on the fixed-rate schedule
    EXPECT_LE(late, 50ms) << "tick " << i << " at " << std::chrono::duration_cast<std::chrono::milliseconds>(since).count()
                          << " ms";
    EXPECT_LE(ticks[i] - prev, 150ms) << "gap before tick " << i;
    prev = ticks[i];
  }
  // The agent took nothing once its queue was full; the records lost that
  // way are counted.
  uint64_t unsent = v1.UnsentRecords();
  for (auto* c : v2) unsent += c->UnsentRecords();
  EXPECT_GT(unsent, 0u);
}

}  // namespace
}  // namespace qarn::metrics
