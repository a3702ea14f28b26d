// Clients of the SDK against a real sequenced-packet agent in a temporary
// directory; packets are read back with the independent decoder.
#include "metrics_sdk/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "agent_server.h"
#include "metrics_sdk/sdk.h"
#include "platform/process.h"
#include "sdk_test_util.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;
using testing::Decode;
using testing::NoticeCapture;
using testing::Row;

GlobalConfig ConfigFor(const std::string& addr) {
  GlobalConfig cfg;
  cfg.Exporting.DefaultTransport.Addrs = addr;
  return cfg;
}

std::shared_ptr<SDK> NewSdk(GlobalConfig cfg) {
  // With no provider a tenant other than the default one stays pending, as
  // TenantWithoutConfigurationStaysPending shows, so an accepting one is installed here.
  return SDK::New(std::move(cfg), {SetMetricsConfigProvider({std::make_shared<AcceptAllConfigProvider>()})});
}

// Gives the first row of that name, or null. The pointer leads into `rows`, so the caller must
// keep the vector alive and unchanged while using it.
const Row* Find(const std::vector<Row>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The monitoring client and other tenants settle their configuration on a
// task of their own; a client closed before that has nothing to send.
void WaitActive(Client& c) {
  // Polls every 10 ms for about 10 seconds. The assertion after it returns only from this helper,
  // so a caller goes on even when the wait fails.
  for (int i = 0; i < 1000 && !c.IsTenantActive(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.IsTenantActive());
}

std::string Tag(const Row& r, std::string_view key) {
  for (const auto& [k, v] : r.tags) {
    if (k == key) return v;
  }
  // A marker rather than an empty string, so a missing tag differs from one with an empty value;
  // the pid check in the child-process test relies on it.
  return "<absent>";
}

TEST(ClientTest, CloseSendsTheLastValuesWithGlobalTags) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  auto c = sdk->NewClient("demo.svc", {SetGlobalTags({{"zone", "b"}, {"app", "x"}, {"zone", "a"}})});
  ASSERT_TRUE(c) << c.error().what();
  auto [m, err] = (*c)->NewMetric("calls", {"method"});
  // Despite its name, `err` is true on success; its error() is read only when the check fails.
  ASSERT_TRUE(err) << err.error().what();
  ASSERT_TRUE(m.WithTagValues({"get"}).Emit({Store(7, "inflight")}));
  EXPECT_EQ(sdk->ClientCount(), 1u);

  (*c)->Close();
  EXPECT_EQ(sdk->ClientCount(), 0u);  // closed clients are forgotten
  const auto rows = Decode(agent.Receive(1));
  // The row name joins client prefix, metric name and value suffix with dots: demo.svc, calls,
  // inflight. A Store without a suffix gives just prefix and metric, as in demo.hits below.
  const Row* r = Find(rows, "demo.svc.calls.inflight");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0], 7);
  EXPECT_EQ(Tag(*r, "method"), "get");
  EXPECT_EQ(Tag(*r, "app"), "x");
  EXPECT_EQ(Tag(*r, "zone"), "a");  // the later value of a repeated key
  EXPECT_EQ(r->version, 4);
}

TEST(ClientTest, SendsAtAlignedInstantsWhileOpen) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  // Another tenant than the default one may report every second once its
  // configuration says it is active.
  auto c = sdk->NewClient("demo", {SetTenant("team.a"), SetTimeInterval(1)});
  ASSERT_TRUE(c) << c.error().what();
  auto [m, err] = (*c)->NewMetric("hits", {});
  ASSERT_TRUE(err);
  // Nothing has waited for the tenant's configuration here, so Emit must succeed whether or not it
  // has arrived.
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(3)}));
  const auto rows = Decode(agent.Receive(1));  // no Close: the sending task sent it
  const Row* r = Find(rows, "demo.hits");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->values, std::vector<double>{3});
  EXPECT_TRUE((*c)->IsTenantActive());
  EXPECT_EQ((*c)->GetTenant(), "team.a");
  (*c)->Close();
}

TEST(ClientTest, CreationRejectsInvalidNamesAndTags) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  struct Case {
    const char* prefix;
    std::vector<ClientOption> options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"bad prefix!", {}, "invalid prefix: bad prefix!"},
      {"ok", {SetTenant("no tenant")}, "invalid tenant: no tenant"},
      {"ok", {SetGlobalTags({{"k y", "v"}})}, "global tag (k y=v) is not valid"},
      {"ok", {SetGlobalTags({{"k", ""}})}, "global tag (k=) is not valid"},
  };
  for (const auto& tc : cases) {
    auto c = sdk->NewClient(tc.prefix, tc.options);
    ASSERT_FALSE(c) << tc.error;
    // The whole message is compared, including the offending name or the key=value pair. An empty
    // tag value is refused just like a key with a space in it.
    EXPECT_EQ(c.error().what(), tc.error);
  }
  // A refused client must not stay registered with the SDK.
  EXPECT_EQ(sdk->ClientCount(), 0u);
}

TEST(ClientTest, UnsupportedIntervalKeepsThePreviousOne) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  // Options apply in order: 60 is accepted, then 7, which is not in the supported list, leaves 60
  // in place rather than the 30 the notice mentions.
  auto c = sdk->NewClient("demo", {SetTenant("team.b"), SetTimeInterval(60), SetTimeInterval(7)});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->settings().interval_s, 60);
  EXPECT_EQ(notices.Count("invalid interval 7s, reset to default 30s, supported intervals are [1 5 15 30 60 300 600 900]."),
            1u);
  // The default tenant never reports more often than the default interval.
  auto d = sdk->NewClient("demo", {SetTimeInterval(5)});
  ASSERT_TRUE(d);
  // 5 is a supported interval, but this client sets no tenant, so it is raised to 30.
  EXPECT_EQ((*d)->settings().interval_s, 30);
  (*c)->Close();
  (*d)->Close();
}

TEST(ClientTest, MissingAgentWarnsThenDeliversOnceTheAgentAppears) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  qarn::testing::TempDir dir;
  const std::string path = dir.File("late.sock");
  auto sdk = NewSdk(ConfigFor(path));
  // Creation succeeds with nothing at the path; the missing agent only shows up in the notices
  // checked next.
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  EXPECT_EQ(notices.Count("all metrics would be dropped"), 1u) << notices.text();
  EXPECT_NE(notices.text().find("metrics new writer error: "), std::string::npos);

  // Nothing listens yet: the pass drops its packet after its attempts.
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  // True although the packet is lost: the result does not report delivery. For an inactive tenant
  // SendOnce gives false, as the next test checks.
  EXPECT_TRUE((*c)->SendOnce(std::chrono::system_clock::now()));
  EXPECT_EQ(notices.Count("metrics write message error: "), 1u) << notices.text();

  // The writer asks for its pool again on every write.
  platform::PacketServer server;
  {
    auto s = platform::PacketServer::Listen(platform::PacketTransport::kUnixSeqPacket, path);
    ASSERT_TRUE(s) << s.error().message;
    // Moved out of the block's result so the socket keeps listening until Receive has read the
    // packet sent by Close.
    server = std::move(*s);
  }
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(2)}));
  (*c)->Close();
  auto got = server.Receive(10s);
  // The result can hold an error or an empty optional, and both must be ruled out before `**got`.
  ASSERT_TRUE(got && got->has_value());
  const auto rows = Decode({**got});
  const Row* r = Find(rows, "demo.x");
  ASSERT_NE(r, nullptr);
  // Only the 2 arrives; the 1 from the dropped packet is not sent later.
  EXPECT_EQ(r->values, std::vector<double>{2});
}

TEST(ClientTest, InactiveTenantStopsSendingAndRefusesValues) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {});
  MetricsConfig off;
  off.IsTenantActive = false;
  // Longer than the 30 seconds this client runs at, which is what brings the notice about the
  // minimal flush interval.
  off.MinIntervalInSecond = 60;
  (*c)->ApplyConfig(off);
  EXPECT_FALSE((*c)->IsTenantActive());
  EXPECT_EQ(notices.Count("Client: demo of Tenant: default is already started, loading new config: {Tenant:<nil> "
                          "IsTenantActive:false MinIntervalInSecond:60 Extras:map[]}"),
            1u);
  EXPECT_EQ(notices.Count("all metrics of Client: demo of Tenant: default will be all discarded."), 1u);
  EXPECT_EQ(notices.Count("The minimal flush interval of tenant default is 60 second(s). You set an invalid "
                          "interval: 30 second(s)."),
            1u);
  // The metric was made while the tenant was active, so handles that already exist must refuse
  // values too.
  EXPECT_FALSE(m.WithTagValues({}).Emit({Store(1)}));
  EXPECT_FALSE((*c)->SendOnce(std::chrono::system_clock::now()));
  (*c)->Close();
}

// A pool manager that never has a pool, slowly, and counts the requests to
// widen it.
class SlowPools : public ConnPoolManagerInterface {
 public:
  Result<std::shared_ptr<ChannelPool>> GetPool(const SocketConfig&) override {
    // Three attempts take 900 ms of the 1-second interval the test sets, past the 800 ms mark.
    // With a sleep of 200 ms they would take 600 ms and the pass would no longer count as slow.
    std::this_thread::sleep_for(300ms);
    return Fail("dial refused");
  }
  void ReleasePool(const SocketConfig&) override {}
  bool IncreasePoolConns(const SocketConfig&) override {
    widen++;
    return true;
  }
  // Atomic because the client's own sending task may call IncreasePoolConns while the test reads
  // the count.
  std::atomic<int> widen{0};
};

TEST(ClientTest, SlowPassAsksForMoreConnections) {
  NoticeCapture notices;
  auto pools = std::make_shared<SlowPools>();
  ClientContext ctx;
  ctx.config.Exporting.DefaultTransport.Addrs = "/nonexistent/agent.sock";
  // This manager has no providers, so the test hands the client an active configuration itself
  // through ApplyConfig.
  ctx.config_service = std::make_shared<ConfigProviderManager>();
  // Ignores its arguments and returns the one shared instance, so the test reads the same counter
  // the client raises.
  ctx.pool_manager = [pools](const std::string&, int) { return pools; };
  // Another tenant may use a 1-second interval; the client is driven by hand.
  auto c = Client::New("demo", {SetTenant("team.c"), SetTimeInterval(1)}, ctx);
  ASSERT_TRUE(c) << c.error().what();
  MetricsConfig on;
  on.IsTenantActive = true;
  (*c)->ApplyConfig(on);
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  // The client may already have made a pass of its own, so the test checks for growth over this
  // reading, not for a fixed count.
  const int before = pools->widen.load();
  // Three write attempts of 300 ms each: well over 80% of the interval.
  (void)(*c)->SendOnce(std::chrono::system_clock::now());
  EXPECT_GT(pools->widen.load(), before);
  EXPECT_NE(notices.text().find("metrics write message error: dial refused"), std::string::npos);
  (*c)->Close();
}

TEST(ClientTest, TenantWithoutConfigurationStaysPending) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  AgentSocket agent;
  auto sdk = SDK::New(ConfigFor(agent.path()));  // no provider
  auto c = sdk->NewClient("demo", {SetTenant("team.d")});
  ASSERT_TRUE(c);
  const std::string line = "Client: demo of Tenant: team.d failed to fetch config: metrics config provider manager "
                           "has no available config providers";
  // The fetch runs on a separate task, so its notice is awaited for up to about 10 seconds.
  // Checking IsTenantActive without it would prove little, since a client whose fetch has not
  // finished is not active either.
  for (int i = 0; i < 1000 && notices.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notices.Count(line), 1u) << notices.text();
  EXPECT_FALSE((*c)->IsTenantActive());
  (*c)->Close();
}

// Says whether a tenant is active, as the test switches it.
class SwitchProvider : public MetricsConfigProvider {
 public:
  Result<MetricsConfig> GetConfig(std::string_view tenant) override {
    MetricsConfig c;
    c.Tenant = std::string(tenant);
    // The flag is read on each call, so a switch reaches a client only when its configuration is
    // fetched again.
    c.IsTenantActive = active.load();
    return c;
  }
  // Atomic because the client's configuration task may read it while the test thread sets it.
  std::atomic<bool> active{false};
};

TEST(ClientTest, TenantTurnedActiveByTheRefresherStartsSending) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  AgentSocket agent;
  auto provider = std::make_shared<SwitchProvider>();
  auto sdk = SDK::New(ConfigFor(agent.path()), {SetMetricsConfigProvider({provider})});
  auto c = sdk->NewClient("demo", {SetTenant("team.e")});
  ASSERT_TRUE(c);
  const std::string line = "Client: demo of Tenant: team.e is not active";
  // The first fetch must have seen the inactive answer before the flag is switched. Otherwise it
  // could pick up the new value itself, and Refresh would have nothing left to change.
  for (int i = 0; i < 1000 && notices.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(notices.Count(line), 1u) << notices.text();
  auto [m, err] = (*c)->NewMetric("x", {});
  EXPECT_FALSE(m.WithTagValues({}).Emit({Store(1)}));

  provider->active = true;
  sdk->GetConfigService().Refresh();  // what the refresher does every 30 minutes
  // Checked without waiting, so Refresh must have applied the new configuration by the time it
  // returns.
  EXPECT_TRUE((*c)->IsTenantActive());
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(4)}));
  (*c)->Close();
  const auto rows = Decode(agent.Receive(1));
  const Row* r = Find(rows, "demo.x");
  ASSERT_NE(r, nullptr);
  // The metric made while inactive now works, and the refused 1 leaves no trace.
  EXPECT_EQ(r->values, std::vector<double>{4});
}

TEST(SdkTest, MonitorReportsVersionAndClientCaches) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  GlobalConfig cfg = ConfigFor(agent.path());
  cfg.SelfMonitor.Enabled = true;
  cfg.SelfMonitor.GlobalTags = {{"team", "infra"}};
  auto sdk = NewSdk(cfg);
  ASSERT_NE(sdk->monitor(), nullptr);
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {"k"});
  // Tag values a and b make two series of demo.x, the 2 expected from the cache.series row below.
  ASSERT_TRUE(m.WithTagValues({"a"}).Emit({Store(1)}));
  ASSERT_TRUE(m.WithTagValues({"b"}).Emit({Store(1)}));
  // A value emitted on a closed metric is refused and counted, which is where the emit.fail row
  // for demo.y comes from.
  auto [closed, closed_err] = (*c)->NewMetric("y", {});
  closed.Close();
  EXPECT_FALSE(closed.WithTagValues({}).Emit({Store(1)}));
  // Must run while `c` is open, since closed clients are forgotten, and before the monitoring
  // client closes, since that last pass carries the report.
  sdk->ReportStatus();
  WaitActive(*sdk->monitor()->client);
  // Close the monitoring client: its last pass carries what was emitted.
  sdk->monitor()->client->Close();

  const auto rows = Decode(agent.Receive(1));
  const Row* v = Find(rows, "inf.apm.ingress.version");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->values, std::vector<double>{1});
  EXPECT_EQ(Tag(*v, "sdk_version"), "unknown");
  EXPECT_EQ(Tag(*v, "component"), "vorlktsd");
  EXPECT_EQ(Tag(*v, "language"), "go");
  EXPECT_EQ(Tag(*v, "client_id"), std::to_string(sdk->id()));
  EXPECT_EQ(Tag(*v, "team"), "infra");
  const Row* series = Find(rows, "inf.apm.ingress.metric.cache.series");
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(Tag(*series, "metric_name"), "demo.x");
  EXPECT_EQ(Tag(*series, "tenant"), "default");
  EXPECT_EQ(series->values, std::vector<double>{2});
  const Row* ok = Find(rows, "inf.apm.ingress.metric.emit.success");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(Tag(*ok, "metric_name"), "demo.x");
  const Row* failed = Find(rows, "inf.apm.ingress.metric.emit.fail");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(Tag(*failed, "metric_name"), "demo.y");
  (*c)->Close();
}

// The process's own SDK, in a child process (this binary again) whose
// environment turns monitoring on and points at the test's agent.
TEST(SdkProcessTest, ChildWithMonitorSendsSelfMonitoring) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  // Set only for the spawned child, which takes this branch and returns, so it never starts a
  // child of its own.
  if (std::getenv("QARN_SDK_CHILD")) {
    SDK& sdk = StartProcessSDK();
    auto c = sdk.NewClient("child");
    ASSERT_TRUE(c);
    auto [m, err] = (*c)->NewMetric("work", {});
    ASSERT_TRUE(m.WithTagValues({}).Emit({Store(5)}));
    sdk.ReportStatus();  // before the close, which forgets the client
    (*c)->Close();       // one packet, reported on the monitor
    ASSERT_NE(sdk.monitor(), nullptr);
    WaitActive(*sdk.monitor()->client);
    // Closed after the child's own client, so this last pass can include the bytes that client
    // sent.
    sdk.monitor()->client->Close();
    return;
  }
  AgentSocket agent;
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  platform::RunOptions run;
  run.program = *exe;
  // Limits the child to this one test; without the filter it would run the whole binary.
  run.args = {"--gtest_filter=SdkProcessTest.ChildWithMonitorSendsSelfMonitoring"};
  run.env = std::vector<std::string>{"QARN_SDK_CHILD=1", "METRICS_ENABLE_MONITOR=true",
                                     "METRICS_EXPORT_TRANSPORT_ADDR=" + agent.path()};
  // Starts as a failure and is written by the thread below, so it may be read only after the join.
  Result<platform::RunResult> result = Fail("not run");
  // RunProcess returns only when the child has ended, so it gets a thread of its own while this
  // one receives packets.
  std::thread child([&] { result = platform::RunProcess(run); });
  // Two packets are expected: one from the client named child and one from the monitoring client.
  const auto rows = Decode(agent.Receive(2));
  // Joined before the first assertion, because a fatal one would return and destroy a joinable
  // thread.
  child.join();
  ASSERT_TRUE(result) << result.error().what();
  // Failed checks in the child reach the parent through its exit code; the captured output is
  // added to the message to show which ones.
  EXPECT_EQ(result->exit_code, 0) << std::string(result->out.begin(), result->out.end())
                                  << std::string(result->err.begin(), result->err.end());
  ASSERT_NE(Find(rows, "child.work"), nullptr);
  const Row* v = Find(rows, "inf.apm.ingress.version");
  ASSERT_NE(v, nullptr);
  EXPECT_NE(Tag(*v, "pid"), "<absent>");
  const Row* sent = Find(rows, "inf.apm.ingress.sender.bytes");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(Tag(*sent, "cause"), "send");
  EXPECT_GT(sent->values.at(0), 0);
  EXPECT_NE(Find(rows, "inf.apm.ingress.metric.cache.series"), nullptr);
}

}  // namespace
}  // namespace qarn::metrics_sdk
