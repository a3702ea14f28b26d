/*
 * Checks a writer that sends packets to a local agent over connections borrowed from a
 * ConnPoolManager. The option test needs no socket; the others run against an AgentSocket, write
 * through the writer and compare what the agent received. The manager is made without its
 * background task, so pools change through the calls made here. Wrong options give no writer,
 * while an absent agent gives a usable writer together with a failed status.
 */
#include "services/metrics_sdk/agent_writer.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "agent_server.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;

TEST(AgentWriter, OptionsAreChecked) {
  auto m = ConnPoolManager::NewWithoutTask({});
  struct Case {
    std::vector<AgentWriterOption> options;
    const char* error;
  } cases[] = {
      {{WithConnPoolManager(m)}, "no sock addr set"},
      {{WithConnPoolManager(m), WithAddrs({"/a.sock"}), WithNetwork("")}, "no network type set"},
      {{WithAddrs({"/a.sock"})}, "no ConnPoolManager set"},
  };
  // Each row leaves out or empties one required setting, and the error has to name that setting.
  for (const auto& c : cases) {
    auto w = NewAgentWriter(c.options);
    EXPECT_EQ(w.writer, nullptr) << c.error;
    ASSERT_FALSE(w.status) << c.error;
    EXPECT_EQ(w.status.error().message, c.error);
  }
}

// Packets of every size arrive whole and once, with two writers sharing one
// connection and taking turns.
TEST(AgentWriter, PacketsArriveWhole) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto m = ConnPoolManager::NewWithoutTask({});
  auto made = NewAgentWriter({WithConnPoolManager(m), WithAddrs({agent.path()})});
  ASSERT_TRUE(made.status) << made.status.error().message;
  AgentWriter& w = *made.writer;
  EXPECT_EQ(w.Id(), "unixpacket_" + agent.path());

  const size_t sizes[] = {1, 2, 255, 4096, 20000, 60000};
  std::vector<Bytes> sent;
  for (int t = 0; t < 2; t++) {
    for (size_t n : sizes) {
      Bytes p(n);
      // Size and writer number both enter the pattern, so the 12 packets differ and a cut or mixed
      // packet cannot equal another one.
      for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7 + n + t);
      sent.push_back(std::move(p));
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < std::size(sizes); i++) {
        // Writer 0 sends entries 0 to 5 and writer 1 entries 6 to 11; the list is only read while
        // the threads run.
        const Bytes& p = sent[t * std::size(sizes) + i];
        auto n = w.Write(p);
        if (!n || *n != p.size()) failures++;
      }
    });
  }
  // Receiving before the join drains the socket while the writers are still sending; the other
  // order could leave them waiting on a full socket.
  auto got = agent.Receive(sent.size());
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The two writers interleave in no fixed order, so both lists are sorted before they are
  // compared.
  std::sort(sent.begin(), sent.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, sent);
}

// Without an agent the writer still comes back, fails every write, and
// starts writing as soon as the agent is there; when the agent goes away
// and returns, the writer follows.
TEST(AgentWriter, FollowsAnAgentThatComesAndGoes) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  agent.Stop();
  auto m = ConnPoolManager::NewWithoutTask({});
  auto made = NewAgentWriter({WithConnPoolManager(m), WithAddrs({agent.path()})});
  ASSERT_NE(made.writer, nullptr);
  ASSERT_FALSE(made.status);
  const std::string missing =
      "metrics sdk can not get agent socket path: dial unixpacket " + agent.path() + ": no such file or directory";
  const std::string no_pool = "factory is not able to fill the pool: " + missing;
  EXPECT_EQ(made.status.error().message, no_pool);
  AgentWriter& w = *made.writer;
  EXPECT_EQ(w.Write({}).value(), 0u) << "an empty packet needs no agent";
  // Repeated to show that a failed attempt to build the pool is not remembered as final: each
  // write tries again and reports the same error.
  for (int i = 0; i < 2; i++) EXPECT_EQ(w.Write(AsBytes("lost")).error().message, no_pool);

  agent.Start();
  ASSERT_TRUE(w.Write(AsBytes("first")));
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("first"));

  agent.Stop();
  // The first write after the stop meets the dead pooled connection. The second has to connect
  // anew, and as the pool exists by now its error lacks the prefix about filling the pool.
  auto broken = w.Write(AsBytes("to nobody"));
  ASSERT_FALSE(broken) << "the agent's end of the pooled connection is gone";
  EXPECT_EQ(w.Write(AsBytes("to nobody")).error().message, missing);

  agent.Start();
  ASSERT_TRUE(w.Write(AsBytes("back")));
  EXPECT_EQ(agent.Receive(1).at(0), ToBytes("back"));
  // The test takes the pool for itself to inspect it, hence the matching ReleasePool below.
  auto pool = m->GetPool(SocketConfig({agent.path()}, kDefaultNetwork));
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Opening(), 1) << "the broken connection was closed, not kept";
  m->ReleasePool(SocketConfig({agent.path()}, kDefaultNetwork));
}

}  // namespace
}  // namespace qarn::metrics_sdk
