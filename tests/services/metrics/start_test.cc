// Start-up as the worker runs it: global tags, the host's agent address, the
// queue workers and the periodic flush, against a real agent socket.
#include "services/metrics/start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_reader.h"
#include "services/metrics/client.h"
#include "services/metrics/client_v2.h"
#include "services/metrics/settings.h"
#include "support/testutil.h"

namespace qarn::metrics {
namespace {

using platform::PacketTransport;
using testing::AgentServer;
using testing::Record;

// The tags follow the field order of DeploymentTags, and an empty field is left out. The pod name
// is the exception: empty, it is written as "-". The leading bool decides whether env_type
// appears.
TEST(StartTest, GlobalTagsInOrderAndSkippedWhenEmpty) {
  struct Case {
    DeploymentTags in;
    const char* want;
  } cases[] = {
      {{true, "pod-1", "a.b.c", "prod", "10.0.0.9", "dc1", "h1", "blue", "fd00::1"},
       "env_type=kpx|pod_name=pod-1|_psm=a.b.c|deploy_stage=prod|_pod_ip=10.0.0.9|dc=dc1|host=h1|cluster=blue|"
       "host_v6=fd00::1"},
      {{false, "", "a.b.c", "", "10.0.0.9", "dc1", "h1", "", ""},
       "pod_name=-|_psm=a.b.c|_pod_ip=10.0.0.9|dc=dc1|host=h1"},
  };
  for (const auto& c : cases) {
    // The tags belong to the process and Add only extends them, so each case starts from a reset,
    // and the last reset keeps them out of later tests that compare whole tag strings.
    GlobalTags& g = ProcessGlobalTags();
    g.Reset();
    AddDeploymentGlobalTags(c.in);
    EXPECT_EQ(g.Encoding(), c.want);
  }
  ProcessGlobalTags().Reset();
}

TEST(StartTest, DeferredGlobalTagsComeFirstAndAreAskedForOnce) {
  GlobalTags g;
  int asked = 0;
  g.Defer([&asked] {
    ++asked;
    return std::vector<T>{{"dc", "dc1"}, {"host", "h1"}};
  });
  // Defer only stores the function; it runs once the tags are needed. Adding a tag already counts
  // as a need, because the deferred ones have to take their places first.
  EXPECT_EQ(asked, 0);
  // A tag added later still follows the deferred ones, as if they had been
  // added at start; one of the same name replaces its deferred value.
  g.Add("host", "h2");
  g.Add("extra", "x");
  EXPECT_EQ(asked, 1);
  // The new host value takes the slot of the deferred one, between dc and extra, and does not move
  // to the end.
  EXPECT_EQ(g.Encoding(), "dc=dc1|host=h2|extra=x");
  EXPECT_EQ(g.List().size(), 3u);
  EXPECT_EQ(asked, 1);

  GlobalTags readers;
  std::atomic<int> calls{0};
  readers.Defer([&calls] {
    calls++;
    return std::vector<T>{{"dc", "dc1"}};
  });
  std::vector<std::thread> threads;
  std::vector<std::string> seen(4);
  // Each thread writes its own element, so the vector needs no lock. All four must see the tag, so
  // a reader that arrives while the function is running may not return an empty encoding.
  for (int i = 0; i < 4; i++) threads.emplace_back([&, i] { seen[i] = readers.Encoding(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& e : seen) EXPECT_EQ(e, "dc=dc1");

  readers.Defer([] { return std::vector<T>{{"gone", "1"}}; });
  // Reset drops a function that has not run yet as well as the tags already resolved, so neither
  // "gone" nor "dc" shows up.
  readers.Reset();
  EXPECT_EQ(readers.Encoding(), "");
}

TEST(StartTest, SamplesReachTheProbedAgentWithoutAnExplicitFlush) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  qarn::testing::TempDir dir;
  AgentServer agent(PacketTransport::kUnixSeqPacket, dir.File("metric_sdk1_seqpacket.sock"));
  SetAgentSocketCandidates(std::vector<std::string>{dir.File("absent.sock"), agent.address()});
  // The blank and the newline around the address must be trimmed, or they would end up in the host
  // and port checked below.
  qarn::testing::SetEnv("KPX_HOST_IP", " 10.1.2.3\n");
  Start(DeploymentTags{false, "pod-7", "svc.psm", "", "10.1.2.3", "dc9", "host9", "", ""});
  EXPECT_EQ(DefaultMetricsAddress(), "10.1.2.3:9123");

  // The host and port are only the default address; with use_udp false the samples go to the
  // probed Unix socket, past the absent first candidate.
  auto& v2 = MetricsClientV2::NewDefault("app", true);
  EXPECT_FALSE(v2.conf().use_udp);
  ASSERT_TRUE(v2.EmitCounter("up", 1, std::vector<T>{{"k", "v"}}));
  ASSERT_TRUE(DefaultMetricsClient().DefineStore("mem"));
  ASSERT_TRUE(DefaultMetricsClient().EmitStore("mem", 2.5));

  // The 200 ms flush sends both; nobody calls Flush here.
  auto recs = agent.WaitRecords(2);
  ASSERT_EQ(recs.size(), 2u);
  const std::string globals = "pod_name=pod-7|_psm=svc.psm|_pod_ip=10.1.2.3|dc=dc9|host=host9";
  // Two clients send independently, so their records may arrive in either order and are looked up
  // by name.
  std::map<std::string, Record> by_name;
  for (auto& r : recs) by_name[r[2]] = r;
  // A sample's own tags come before the global ones; without any, as for "mem", the globals stand
  // alone with no leading separator.
  EXPECT_EQ(by_name["app.up"], (Record{"emit", "counter", "app.up", "1", "k=v|" + globals, ""}));
  EXPECT_EQ(by_name["mem"], (Record{"emit", "store", "mem", "2.5", globals, ""}));
}

}  // namespace
}  // namespace qarn::metrics
