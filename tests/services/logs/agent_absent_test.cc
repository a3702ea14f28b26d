// With no agent to reach -- on Windows never, for it has no Unix datagram or
// sequenced-packet sockets -- the metrics sender runs in blackhole mode and
// the log agent client drops what it cannot deliver, neither one blocking
// its caller nor failing it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "services/logs/agent_client.h"
#include "services/metrics/sender.h"
#include "services/metrics/settings.h"
#include "services/metrics/writer.h"
#include "platform/packet_socket.h"
#include "support/testutil.h"

namespace qarn {
namespace {

using platform::PacketTransport;
using qarn::testing::TempDir;

metrics::MetricEntities OneSample(const std::string& name) {
  metrics::MetricEntity e;
  e.mt = metrics::kStore;
  e.name = name;
  e.v = 1;
  e.tt = std::make_shared<metrics::CachedTags>(metrics::CachedTags{""});
  return {e};
}

TEST(AbsentAgents, MetricsSenderFindsNoCandidateAndDiscards) {
  TempDir dir;
  const std::vector<std::string> candidates = {dir.File("metric_sdk1_seqpacket.sock"), dir.File("metric.sock")};
#ifdef _WIN32
  // Not even a test agent can listen on these kinds here, and dialling fails
  // at once rather than after a time-out.
  for (auto t : {PacketTransport::kUnixSeqPacket, PacketTransport::kUnixDatagram}) {
    auto s = platform::PacketServer::Listen(t, candidates[0]);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("socket type not supported"), std::string::npos) << s.error().message;
    auto c = platform::PacketConn::Dial(t, candidates[0]);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("socket type not supported"), std::string::npos) << c.error().message;
  }
  // The host's own paths are no different.
  metrics::SetAgentSocketCandidates(std::nullopt);
  EXPECT_EQ(metrics::GetSocketPath(), "blackhole");
#endif
  metrics::SetAgentSocketCandidates(candidates);
  EXPECT_EQ(metrics::GetSocketPath(), "blackhole");

  metrics::Sender s(metrics::SenderConf{std::string(metrics::kFallbackAddress), false});
  auto batch = OneSample("dropped");
  s.Send(batch);
  s.Send(batch);
  EXPECT_EQ(s.CurrentWriter(), metrics::TheDiscardWriter());
  EXPECT_FALSE(s.Batching());
  metrics::SetAgentSocketCandidates(std::nullopt);
}

TEST(AbsentAgents, LogAgentClientDropsAndExitsWithoutWaiting) {
  TempDir dir;
  logs::AgentClientOptions o;
  o.socket_path = dir.File("unixpacket_v2.sock");
  o.sender.BatchFlushLatencyMs = 20;
  logs::AgentClient client(std::move(o));
  for (int i = 0; i < 50; i++) {
    logs::Msg m;
    m.msg = "nobody reads " + std::to_string(i);
    ASSERT_TRUE(client.Send("absent", std::move(m))) << i;
  }
  auto sender = client.SenderFor("absent");
  ASSERT_NE(sender, nullptr);
  // Returns once the queue is drained into nothing: every connect fails.
  client.GracefullyExit();
  EXPECT_GE(sender->connect_attempts(), 1u);
  EXPECT_EQ(client.DroppedRecords(), 50u);  // every record, counted once
  EXPECT_EQ(client.SenderFor("absent"), nullptr);
  // A later record starts a fresh sender, which fares no worse.
  logs::Msg again;
  again.msg = "after exit";
  EXPECT_TRUE(client.Send("absent", std::move(again)));
  client.GracefullyExit();
}

}  // namespace
}  // namespace qarn
