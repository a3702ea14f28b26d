// The liveness metric reaches a real metrics agent socket: once at start and
// then once a period, as a store sample with the env and version tags.
#include "services/logs/liveness.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "services/metrics/sender.h"
#include "services/metrics/start.h"
#include "support/testutil.h"
#include "../metrics/agent_reader.h"

namespace qarn::logs {
namespace {

using namespace std::chrono_literals;
using metrics::testing::AgentServer;

TEST(LivenessTest, EmitsAtOnceAndThenEveryPeriod) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  qarn::testing::TempDir dir;
  const std::string path = dir.File("metric.sock");
  metrics::SetAgentSocketCandidates(std::vector<std::string>{path});
  metrics::DeploymentTags tags;
  tags.pod_name = "pod-7";
  tags.dc = "dc1";
  tags.host = "h1";
  metrics::Start(tags);
  AgentServer agent(platform::PacketTransport::kUnixDatagram, path);

  std::stop_source stop;
  StartLivenessTask("staging", stop, 300ms);
  const auto records = agent.WaitRecords(2);
  stop.request_stop();
  ASSERT_GE(records.size(), 2u);
  for (const auto& r : records) {
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], "emit");
    EXPECT_EQ(r[1], "store");
    EXPECT_EQ(r[2], "vantrel.service.log.client.liveness");
    EXPECT_EQ(r[3], "1");
    // The sample's own tags in their order, then the process's global tags.
    EXPECT_EQ(r[4].rfind("env=staging|version=v1.0.0|", 0), 0u) << r[4];
    EXPECT_NE(r[4].find("pod_name=pod-7"), std::string::npos) << r[4];
    EXPECT_EQ(r[5], "");
  }
  metrics::SetAgentSocketCandidates(std::nullopt);
}

}  // namespace
}  // namespace qarn::logs
