/*
 * Checks how writers share pools of connections to the agent's socket and how the limit of a pool
 * grows when it runs dry. Writers with the same socket configuration get one pool from the
 * manager, which closes it when the last of them is closed. The limit is raised by the periodic
 * check or by a writer's signal, and both respect a minimum interval and an upper bound. Most
 * tests build the manager without its task and call the check themselves, often with a manual
 * clock, so that each step is exact. Those that start the real task poll for its effect.
 */
#include "services/metrics_sdk/conn_pool_manager.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server.h"
#include "services/metrics_sdk/agent_writer.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;
using testing::ManualClock;
using testing::NoticeCapture;

// The failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The explicit move is needed because the writer is a member of the result, which a return
// would otherwise try to copy.
std::unique_ptr<AgentWriter> Writer(const std::shared_ptr<ConnPoolManager>& m, std::vector<std::string> addrs) {
  auto w = NewAgentWriter({WithConnPoolManager(m), WithAddrs(std::move(addrs))});
  EXPECT_TRUE(w.status) << w.status.error().message;
  return std::move(w.writer);
}

// The pool behind a configuration, without keeping a reference to it.
std::shared_ptr<ChannelPool> PoolOf(ConnPoolManager& m, const SocketConfig& config) {
  // Getting the pool takes a reference that the release below gives back, so the number of users
  // ends where it began. Call this while a writer is open, or the release is the last one and
  // closes the pool.
  auto p = m.GetPool(config);
  EXPECT_TRUE(p) << p.error().message;
  m.ReleasePool(config);
  return p ? *p : nullptr;
}

TEST(ConnPoolManager, WritersOfOneConfigurationShareAPoolUntilTheLastCloses) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto m = ConnPoolManager::NewWithoutTask({});
  const SocketConfig config({agent.path()}, kDefaultNetwork);
  EXPECT_EQ(config.Id(), "unixpacket_" + agent.path());

  auto a = Writer(m, {agent.path()});
  auto b = Writer(m, {agent.path()});
  auto pool = PoolOf(*m, config);
  EXPECT_EQ(pool->Opening(), 1) << "one pool, opened once";

  a->Close();
  ASSERT_TRUE(b->Write(AsBytes("still shared")));
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("still shared"));
  // The same pointer shows that closing one of two writers did not replace the pool.
  EXPECT_EQ(PoolOf(*m, config), pool);

  b->Close();
  // The local pointer keeps the closed pool object alive, so it can still be asked and answers
  // with an error.
  EXPECT_EQ(pool->Get().error().message, kErrPoolClosed);
  EXPECT_EQ(pool->Opening(), 0);
  auto again = b->Write(AsBytes("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "writer is closed");
}

TEST(ConnPoolManager, ASingleWriterPoolNeverGrowsWithMaxCapMinusOne) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ManualClock clock;
  ConnPoolSettings s;
  // A maximum of -1 makes the number of writers the bound, and one writer means a bound of 1.
  s.max_cap = -1;
  s.initial_cap = 1;
  s.adjust_threshold = 1;
  s.now = clock.now();
  auto m = ConnPoolManager::NewWithoutTask(s);
  auto w = Writer(m, {agent.path()});
  const SocketConfig config({agent.path()}, kDefaultNetwork);
  auto pool = PoolOf(*m, config);
  auto held = pool->Get();  // the pool is dry from now on
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; i++) {
    // A full interval passes before each attempt, so a refusal comes from the bound and not from
    // the time since the last change.
    clock.Advance(s.adjust_interval);
    m->AdjustOnce();
    w->Signal(kSignalIncreaseConns);
  }
  EXPECT_FALSE(m->IncreasePoolConns(config));
  EXPECT_EQ(pool->GetMaxCap(), 1);
}

// Three writers share a pool that stays dry: the limit grows by one step
// after `threshold` checks, again only an interval later, and stops at the
// number of writers.
TEST(ConnPoolManager, ADryPoolGrowsStepByStepUpToItsBound) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ManualClock clock;
  ConnPoolSettings s;
  // A step below 1 is a share of the current limit, but growth is at least one connection: a tenth
  // of 1 still takes the limit from 1 to 2.
  s.adjust_step = 0.1;
  s.adjust_threshold = 3;
  s.adjust_interval = 5s;
  s.now = clock.now();
  auto m = ConnPoolManager::NewWithoutTask(s);
  std::vector<std::unique_ptr<AgentWriter>> writers;
  for (int i = 0; i < 3; i++) writers.push_back(Writer(m, {agent.path()}));
  auto pool = PoolOf(*m, SocketConfig({agent.path()}, kDefaultNetwork));
  std::vector<ConnPtr> held;
  auto drain = [&] {  // take whatever is idle or can be opened
    // The condition ends the loop while the pool can still serve, so Get is never called on a pool
    // with nothing idle and no room to open more.
    while (pool->Len() > 0 || pool->Opening() < pool->GetMaxCap()) {
      auto c = pool->Get();
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
  };
  drain();
  m->AdjustOnce();
  m->AdjustOnce();
  EXPECT_EQ(pool->GetMaxCap(), 1) << "two dry checks are not enough";
  m->AdjustOnce();
  EXPECT_EQ(pool->GetMaxCap(), 2);
  // The raised limit left room for one more connection, which has to be taken for the pool to be
  // dry again.
  drain();
  clock.Advance(4s);
  m->AdjustOnce();
  EXPECT_EQ(pool->GetMaxCap(), 2) << "less than an interval since the last change";
  clock.Advance(1s);
  // Five seconds have now passed since the change. The count of dry checks was not started again
  // by the growth, as only two checks followed it and the threshold is 3.
  m->AdjustOnce();
  EXPECT_EQ(pool->GetMaxCap(), 3);
  drain();
  clock.Advance(1h);
  m->AdjustOnce();
  EXPECT_EQ(pool->GetMaxCap(), 3) << "bound: three writers";
  EXPECT_EQ(pool->Opening(), 3);

  // A connection back in the idle queue resets the count of dry checks.
  ASSERT_TRUE(pool->Put(std::move(held.back())));
  held.pop_back();
  m->AdjustOnce();
  EXPECT_EQ(pool->Len(), 1);
}

TEST(ConnPoolManager, IncreaseUsesAnAbsoluteStepAndTheConfiguredMaximum) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ManualClock clock;
  ConnPoolSettings s;
  s.max_cap = 10;
  s.adjust_step = 4;
  s.now = clock.now();
  auto m = ConnPoolManager::NewWithoutTask(s);
  auto w = Writer(m, {agent.path()});
  const SocketConfig config({agent.path()}, kDefaultNetwork);
  auto pool = PoolOf(*m, config);
  // A step of 4 is added as a number of connections: 1, 5, 9, and then 13 is cut to the configured
  // maximum of 10, where it stays.
  const int expected[] = {5, 9, 10, 10};
  for (int want : expected) {
    clock.Advance(s.adjust_interval);
    w->Signal(kSignalIncreaseConns);
    EXPECT_EQ(pool->GetMaxCap(), want);
  }
  EXPECT_FALSE(m->IncreasePoolConns(SocketConfig({"/elsewhere.sock"}, kDefaultNetwork))) << "no such pool";
}

TEST(ConnPoolManager, TheAdjustingTaskWidensADryPool) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ConnPoolSettings s;
  // With an explicit maximum the number of writers no longer matters, so the pool of a single
  // writer can grow beyond 1.
  s.max_cap = 4;
  s.adjust_threshold = 1;
  s.adjust_interval = 10ms;
  std::stop_source stop;
  auto m = ConnPoolManager::New(s, stop);
  auto w = Writer(m, {agent.path()});
  auto pool = PoolOf(*m, SocketConfig({agent.path()}, kDefaultNetwork));
  auto held = pool->Get();
  ASSERT_TRUE(held);
  // Not a timing check: the task gets as long as it needs.
  for (int i = 0; i < 2000 && pool->GetMaxCap() < 2; i++) std::this_thread::sleep_for(5ms);
  // The task is still running, so the limit may already be higher than the value that ended the
  // loop.
  EXPECT_GE(pool->GetMaxCap(), 2);
  stop.request_stop();
}

TEST(ConnPoolManager, ANegativeThresholdStartsNoTask) {
  NoticeCapture notices;
  ConnPoolSettings s;
  s.adjust_threshold = -1;
  auto m = ConnPoolManager::New(s);
  // The notice is compared whole, so no other output is accepted either.
  EXPECT_EQ(notices.text(), "[Metrics(v4)] adjust pool connections by interval disabled\n");
}

TEST(ConnectAgent, TriesEachAddressInOrderAndSkipsMissingFilesAtOnce) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  NoticeCapture notices;
  qarn::testing::TempDir dir;
  const std::string missing = dir.File("missing.sock");
  auto conn = ConnectAgent(SocketConfig({missing, agent.path()}, kDefaultNetwork));
  ASSERT_TRUE(conn) << conn.error().message;
  // A missing file costs only a notice, and the next address is then tried. The order of the two
  // lines shows the order of the attempts.
  EXPECT_EQ(notices.text(), "[Metrics(v4)] didn't found the socket file " + missing +
                                "\n[Metrics(v4)] using this socket: " + agent.path() + "\n");
  ASSERT_TRUE(conn->Write(AsBytes("second"), 1s));
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("second"));

  // Any other failure is reported with the last address's error.
  const std::string dead = dir.File("dead.sock");
  {
    auto s = platform::PacketServer::Listen(platform::PacketTransport::kUnixDatagram, dead);
    ASSERT_TRUE(s);
    // A datagram socket: connecting to it as sequenced-packet is refused.
    auto fail = ConnectAgent(SocketConfig({dead}, kDefaultNetwork));
    ASSERT_FALSE(fail);
    // A match at position 0 makes this a prefix test. The system's own reason follows the prefix
    // and is left open.
    EXPECT_EQ(fail.error().message.rfind("metrics sdk can not get agent socket path: dial unixpacket " + dead, 0), 0u)
        << fail.error().message;
  }
  auto unknown = ConnectAgent(SocketConfig({agent.path()}, "tcp"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "metrics sdk can not get agent socket path: unknown network tcp");
}

TEST(ConnPoolManager, InitialSizeZeroOpensNothingUpFrontAndConnectsOnDemand) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  ConnPoolSettings s;
  s.initial_cap = 0;
  auto m = ConnPoolManager::NewWithoutTask(s);
  auto w = Writer(m, {agent.path()});
  const SocketConfig config({agent.path()}, kDefaultNetwork);
  auto pool = PoolOf(*m, config);
  EXPECT_EQ(pool->Opening(), 0);
  // The write runs beside the test, so that one that waits for good fails
  // it rather than hanging it.
  auto done = std::make_shared<std::promise<bool>>();
  // The thread shares ownership of the promise, so a write that finishes late can still set it
  // after the test has given up.
  auto result = done->get_future();
  std::thread([done, writer = w.get()] { done->set_value(static_cast<bool>(writer->Write(AsBytes("first")))); })
      .detach();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the write waits for a connection that never comes";
  EXPECT_TRUE(result.get());
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("first"));
  EXPECT_EQ(pool->Opening(), 1);
  w->Close();
}

TEST(ConnPoolManager, AFaultyAdjustingTaskEndsAloneAndIsReportedOnce) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  NoticeCapture notices;
  std::stop_source shared;  // as the SDK gives every manager and its other tasks
  ConnPoolSettings faulty;
  faulty.initial_cap = 0;  // a pool with no idle connection is checked at every tick
  faulty.adjust_threshold = 1;
  faulty.adjust_interval = 20ms;
  // The clock is read during a check, so throwing here makes the task fail in the middle of its
  // work.
  faulty.now = []() -> Clock::time_point { throw std::runtime_error("injected"); };
  ConnPoolSettings healthy = faulty;
  auto checks = std::make_shared<std::atomic<int>>(0);
  healthy.now = [checks] {
    checks->fetch_add(1);
    return Clock::now();
  };
  auto bad = ConnPoolManager::New(faulty, shared);
  auto good = ConnPoolManager::New(healthy, shared);
  const SocketConfig config({agent.path()}, kDefaultNetwork);
  ASSERT_TRUE(bad->GetPool(config));
  ASSERT_TRUE(good->GetPool(config));

  const std::string report = "panic on monitorAndAdjustConns, err: injected";
  for (int i = 0; i < 500 && notices.Count(report) == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(notices.Count(report), 1u);
  // The count is taken after the failure was reported. Three further checks then prove that the
  // healthy task went on, and not merely that it had run before.
  const int seen = checks->load();
  for (int i = 0; i < 500 && checks->load() < seen + 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GE(checks->load(), seen + 3) << "the other manager's task stopped too";
  EXPECT_FALSE(shared.stop_requested());
  EXPECT_EQ(notices.Count(report), 1u);
  shared.request_stop();
  // These releases balance the two GetPool calls above, which held the references in place of
  // writers.
  bad->ReleasePool(config);
  good->ReleasePool(config);
}

}  // namespace
}  // namespace qarn::metrics_sdk
