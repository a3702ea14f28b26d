/*
 * Checks the connection pool: creation, waiting at the limit, retiring of connections and
 * behaviour under many threads. Each test fills in a PoolSetup, may edit its config, and then
 * creates the pool from it. Connections are lent by Get and come back through Put or Close. Len is
 * compared with the idle connections, Opening with the idle and lent ones together, and the dial
 * counter shows whether a connection was reused or replaced. Time limits are tested with a
 * ManualClock, so no test has to sleep through them.
 */
#include "services/metrics_sdk/channel_pool.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;
using testing::ManualClock;

// A pool of connections to `agent` that counts its connects.
struct PoolSetup {
  // The factory holds its own reference to the counter, so counting does not depend on this object
  // staying alive.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  ChannelPoolConfig config;

  // Nothing is connected here, which lets a test change the config before it calls New.
  PoolSetup(const std::string& path, int initial, int max_cap, int max_idle) {
    config.initial_cap = initial;
    config.max_cap = max_cap;
    config.max_idle = max_idle;
    config.factory = [path, d = dials] {
      d->fetch_add(1);
      return platform::PacketConn::Dial(platform::PacketTransport::kUnixSeqPacket, path);
    };
    config.close = [](platform::PacketConn& c) { c.Close(); };
  }
  std::shared_ptr<ChannelPool> New() {
    auto p = ChannelPool::New(config);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : nullptr;
  }
};

// Spins until n callers are blocked in Get. Without it a test could act before its waiter reached
// the limit, and the waking would go untested. There is no time limit, so the waiters must be sure
// to come.
void WaitForWaiters(const ChannelPool& pool, int n) {
  while (pool.Waiting() < n) std::this_thread::yield();
}

TEST(ChannelPool, CreationChecksItsSettingsAndFillsThePool) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  struct Case {
    const char* what;
    std::function<void(ChannelPoolConfig&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"negative initial count", [](ChannelPoolConfig& c) { c.initial_cap = -1; }, "invalid capacity settings"},
      {"idle capacity below initial count", [](ChannelPoolConfig& c) { c.max_idle = 1; }, "invalid capacity settings"},
      {"no connect function", [](ChannelPoolConfig& c) { c.factory = nullptr; }, "invalid factory func settings"},
      {"no close function", [](ChannelPoolConfig& c) { c.close = nullptr; }, "invalid close func settings"},
      {"agent missing",
       [](ChannelPoolConfig& c) {
         c.factory = [] {
           return platform::PacketConn::Dial(platform::PacketTransport::kUnixSeqPacket, "/nonexistent/agent.sock");
         };
       },
       "factory is not able to fill the pool: dial unixpacket /nonexistent/agent.sock: no such file or directory"},
  };
  for (const auto& c : cases) {
    // Starts from valid settings of 2, 2 and 2, so the single edit of the case is the one cause of
    // the failure.
    PoolSetup s(agent.path(), 2, 2, 2);
    c.edit(s.config);
    auto p = ChannelPool::New(s.config);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message, c.error) << c.what;
  }

  PoolSetup s(agent.path(), 2, 2, 4);
  auto pool = s.New();
  // Both initial connections are opened during creation and lie idle, before any Get.
  EXPECT_EQ(pool->Len(), 2);
  EXPECT_EQ(pool->Opening(), 2);
  EXPECT_EQ(s.dials->load(), 2);
}

// A Get at the limit waits, and each kind of status change lets it go on.
TEST(ChannelPool, GetAtTheLimitWaitsUntilTheStatusChanges) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  struct Case {
    const char* what;
    std::function<void(ChannelPool&, ConnPtr&)> act;
    std::string error;  // empty: the waiting Get succeeds
    uint32_t uses;      // of the connection it got
    int opening;        // afterwards, with what it got still lent out
  };
  // A connection put back is handed on and counts its second use. A closed one frees its place for
  // a new connection with one use. Raising the limit adds a second connection beside the held one,
  // so two are open. After a release the waiter gets an error, and the one still open is the held
  // connection.
  const Case cases[] = {
      {"put back", [](ChannelPool& p, ConnPtr& c) { ASSERT_TRUE(p.Put(std::move(c))); }, "", 2, 1},
      {"closed", [](ChannelPool& p, ConnPtr& c) { ASSERT_TRUE(p.Close(std::move(c))); }, "", 1, 1},
      {"limit raised", [](ChannelPool& p, ConnPtr&) { p.SetMaxCap(2); }, "", 1, 2},
      {"released", [](ChannelPool& p, ConnPtr&) { p.Release(); }, kErrPoolClosed, 0, 1},
  };
  for (const auto& c : cases) {
    PoolSetup s(agent.path(), 1, 1, 4);
    auto pool = s.New();
    auto held = pool->Get();
    ASSERT_TRUE(held);
    // Starts as a failure, so a waiter that set nothing could not pass for a success.
    Result<ConnPtr> waited = Fail("not run");
    std::thread waiter([&] { waited = pool->Get(); });
    WaitForWaiters(*pool, 1);
    // The action may move the held connection away, so it is not used after this point.
    c.act(*pool, *held);
    waiter.join();
    if (!c.error.empty()) {
      ASSERT_FALSE(waited) << c.what;
      EXPECT_EQ(waited.error().message, c.error) << c.what;
    } else {
      ASSERT_TRUE(waited) << c.what << ": " << waited.error().message;
      EXPECT_EQ((*waited)->uses(), c.uses) << c.what;
      // A successful write proves that the connection is live and not merely counted as open.
      EXPECT_TRUE((*waited)->conn().Write(AsBytes("x"), 1s)) << c.what;
      agent.Receive(1);
    }
    EXPECT_EQ(pool->Opening(), c.opening) << c.what;
  }
}

TEST(ChannelPool, GetWithADeadlineGivesUpAtTheLimit) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  PoolSetup s(agent.path(), 1, 1, 1);
  auto pool = s.New();
  auto held = pool->Get();
  ASSERT_TRUE(held);
  // The only place is taken by the held connection, so the wait can end only through the deadline.
  auto late = pool->Get(Clock::now() + 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "timed out waiting for a connection");
  EXPECT_EQ(pool->Opening(), 1);
  // A caller that gives up has to leave the count of waiters as well.
  EXPECT_EQ(pool->Waiting(), 0);
}

TEST(ChannelPool, IdleConnectionsExpireAfterTheIdleTimeout) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ManualClock clock;
  PoolSetup s(agent.path(), 1, 1, 4);
  s.config.idle_timeout = 10min;
  s.config.now = clock.now();
  auto pool = s.New();

  clock.Advance(10min);  // not older than the timeout yet
  auto kept = pool->Get();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->uses(), 1u);  // the initial connection, first handed out
  ASSERT_TRUE(pool->Put(std::move(*kept)));

  // One second over the limit is enough, whereas exactly ten minutes was still accepted above. The
  // expired connection is closed and replaced, so there are two dials but one open connection.
  clock.Advance(10min + 1s);
  auto fresh = pool->Get();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->uses(), 1u);
  EXPECT_EQ(s.dials->load(), 2);
  EXPECT_EQ(pool->Opening(), 1);
  ASSERT_TRUE((*fresh)->conn().Write(AsBytes("after idle"), 1s));
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("after idle"));
}

TEST(ChannelPool, UseLimitLifetimeAndCheckRetireConnections) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ManualClock clock;
  {
    PoolSetup s(agent.path(), 1, 1, 4);
    // The first return keeps the connection for its second use; the second return closes it,
    // leaving the pool empty until the next Get.
    s.config.max_uses = 2;
    auto pool = s.New();
    for (int i = 0; i < 2; i++) {
      auto c = pool->Get();
      ASSERT_TRUE(c);
      ASSERT_TRUE(pool->Put(std::move(*c)));
    }
    EXPECT_EQ(pool->Len(), 0) << "the second return reached the use limit";
    EXPECT_EQ(pool->Opening(), 0);
  }
  {
    PoolSetup s(agent.path(), 1, 1, 4);
    s.config.lifetime = 1h;
    s.config.now = clock.now();
    auto pool = s.New();
    // The connection has not been lent yet and no idle timeout is set, so its age alone makes Get
    // dial a second time.
    clock.Advance(1h + 1s);
    auto c = pool->Get();
    ASSERT_TRUE(c);
    EXPECT_EQ(s.dials->load(), 2);
  }
  {
    PoolSetup s(agent.path(), 1, 1, 4);
    // Fails for whatever connection it is given, yet Get succeeds: the pooled connection is
    // replaced, and the new one is handed out all the same.
    s.config.ping = [](platform::PacketConn&) -> Status { return Fail("stale"); };
    auto pool = s.New();
    auto c = pool->Get();
    ASSERT_TRUE(c);
    EXPECT_EQ(s.dials->load(), 2);
    EXPECT_EQ(pool->Opening(), 1);
  }
}

TEST(ChannelPool, PutClosesWhatTheIdleQueueCannotHold) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  // Three may be open but only one may lie idle, so of the three returned below one is kept and
  // two are closed.
  PoolSetup s(agent.path(), 0, 3, 1);
  auto pool = s.New();
  std::vector<ConnPtr> out;
  for (int i = 0; i < 3; i++) {
    auto c = pool->Get();
    ASSERT_TRUE(c);
    out.push_back(std::move(*c));
  }
  EXPECT_EQ(pool->Opening(), 3);
  for (auto& c : out) ASSERT_TRUE(pool->Put(std::move(c)));
  EXPECT_EQ(pool->Len(), 1);
  EXPECT_EQ(pool->Opening(), 1);

  auto nil = pool->Put(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message, kErrNilConn);
  EXPECT_EQ(pool->Close(nullptr).error().message, kErrNilConn);

  // After a release what comes back is closed, and nothing is handed out.
  auto lent = pool->Get();
  ASSERT_TRUE(lent);
  pool->Release();
  // Returning a connection to a released pool is no error; the pool closes it, which brings the
  // open count to 0.
  ASSERT_TRUE(pool->Put(std::move(*lent)));
  EXPECT_EQ(pool->Opening(), 0);
  EXPECT_EQ(pool->Get().error().message, kErrPoolClosed);
}

// Many callers at once never open more than the limit, and every packet
// they write arrives.
TEST(ChannelPool, ConcurrentCallersStayWithinTheLimit) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  // The idle room of 8 exceeds the limit of 3, so no returned connection is closed for lack of
  // space.
  PoolSetup s(agent.path(), 0, 3, 8);
  // A slow connect gives racing callers every chance to overshoot the limit.
  s.config.factory = [inner = s.config.factory] {
    // The inner function is a copy taken before the assignment, so this wrapper calls the original
    // factory and not itself.
    std::this_thread::sleep_for(2ms);
    return inner();
  };
  auto pool = s.New();
  constexpr int kThreads = 6, kEach = 50;
  std::atomic<int> over_limit{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto c = pool->Get();
        if (!c) {
          failures++;
          continue;
        }
        // Checked while this thread still holds its connection, when overshooting would show.
        if (pool->Opening() > 3) over_limit++;
        // Thread and round number make each of the 6 * 50 = 300 packets distinct, so a packet
        // delivered twice shows up as a duplicate after sorting.
        const uint8_t tag[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        if (!(*c)->conn().Write(ByteView(tag, 2), 5s)) failures++;
        (void)pool->Put(std::move(*c));
      }
    });
  }
  // Runs while the threads are still writing, so that the agent's socket is drained and cannot
  // hold them up.
  auto got = agent.Receive(kThreads * kEach);
  for (auto& th : threads) th.join();
  EXPECT_EQ(over_limit.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << "every packet arrives once";
  EXPECT_EQ(got.size(), size_t{kThreads * kEach});
  EXPECT_LE(pool->Opening(), 3);
  // Returned connections are kept and reused, so all 300 rounds need no more dials than the limit.
  EXPECT_LE(s.dials->load(), 3);
}

}  // namespace
}  // namespace qarn::metrics_sdk
