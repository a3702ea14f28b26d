// Clients of the SDK against a real sequenced-packet agent in a temporary
// directory; packets are read back with the independent decoder.
#include "services/metrics_sdk/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agent_server.h"
#include "services/metrics_sdk/sdk.h"
#include "platform/process.h"
#include "sdk_test_util.h"

namespace qarn::metrics_sdk {
namespace {

using namespace std::chrono_literals;
using testing::AgentSocket;
using testing::Decode;
using testing::NoticeCapture;
using testing::Row;

// Changes nothing but the agent's address; tenant, interval and monitoring keep their defaults
// unless a test sets them.
GlobalConfig ConfigFor(const std::string& addr) {
  GlobalConfig cfg;
  cfg.Exporting.DefaultTransport.Addrs = addr;
  return cfg;
}

std::shared_ptr<SDK> NewSdk(GlobalConfig cfg) {
  // The provider lets tenants other than the default one become active; without one they stay
  // pending, as a later test shows.
  return SDK::New(std::move(cfg), {SetMetricsConfigProvider({std::make_shared<AcceptAllConfigProvider>()})});
}

// Gives the first row of that name, or null. The pointer leads into the caller's vector and is
// valid only as long as that vector is. Where several series share a name, FindTagged picks the
// right one.
const Row* Find(const std::vector<Row>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The monitoring client and other tenants settle their configuration on a
// task of their own; a client closed before that has nothing to send.
void WaitActive(Client& c) {
  // Waits at most about 1000 * 10 ms = 10 s. The assertion below ends only this helper, not the
  // test that called it.
  for (int i = 0; i < 1000 && !c.IsTenantActive(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.IsTenantActive());
}

// A missing tag gives a marker text instead of an empty string, so it cannot be mistaken for a tag
// that is present but empty.
std::string Tag(const Row& r, std::string_view key) {
  for (const auto& [k, v] : r.tags) {
    if (k == key) return v;
  }
  return "<absent>";
}

// The row of a multi-field metric whose tag `key` is `value`.
const Row* FindTagged(const std::vector<Row>& rows, std::string_view name, std::string_view key,
                      std::string_view value) {
  // The series of a multi-field metric have the same name and differ in their tags, so name and
  // tag must match together.
  for (const auto& r : rows) {
    if (r.name == name && Tag(r, key) == value) return &r;
  }
  return nullptr;
}

// The value of a named column of a multi-field row, if it has one.
std::optional<double> Column(const Row& r, std::string_view field) {
  // A row may leave out columns. Its indexes then say which column each value belongs to; without
  // indexes the values follow the order of the fields. With four fields and indexes 0, 2, 3 the
  // second value belongs to the third field, and asking for the second field gives nothing.
  for (size_t i = 0; i < r.values.size(); ++i) {
    const size_t col = r.field_indexes.empty() ? i : size_t(r.field_indexes[i]);
    if (col < r.fields.size() && r.fields[col] == field) return r.values[i];
  }
  return std::nullopt;
}

TEST(ClientTest, CloseSendsTheLastValuesWithGlobalTags) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  auto c = sdk->NewClient("demo.svc", {SetGlobalTags({{"zone", "b"}, {"app", "x"}, {"zone", "a"}})});
  ASSERT_TRUE(c) << c.error().what();
  auto [m, err] = (*c)->NewMetric("calls", {"method"});
  ASSERT_TRUE(err) << err.error().what();
  // The suffix given with the value becomes the last part of the name, after the client's prefix
  // and the metric: demo.svc, calls, inflight.
  ASSERT_TRUE(m.WithTagValues({"get"}).Emit({Store(7, "inflight")}));
  EXPECT_EQ(sdk->ClientCount(), 1u);

  (*c)->Close();
  EXPECT_EQ(sdk->ClientCount(), 0u);  // closed clients are forgotten
  // The value was still unsent when Close was called, so the packet read here comes from the
  // closing pass.
  const auto rows = Decode(agent.Receive(1));
  const Row* r = Find(rows, "demo.svc.calls.inflight");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->values.size(), 1u);
  EXPECT_EQ(r->values[0], 7);
  EXPECT_EQ(Tag(*r, "method"), "get");
  EXPECT_EQ(Tag(*r, "app"), "x");
  EXPECT_EQ(Tag(*r, "zone"), "a");  // the later value of a repeated key
  EXPECT_EQ(r->version, 4);
}

TEST(ClientTest, AClosedClientRefusesValues) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("calls", {"method"});
  // Made before the close and used again after it, to show that closing reaches emitters that
  // callers already hold.
  Emitter before_close = m.WithTagValues({"get"});
  ASSERT_TRUE(before_close.Emit({Store(1)}));
  (*c)->Close();
  // What was accepted before the close is still delivered; only later values are refused.
  ASSERT_EQ(Decode(agent.Receive(1)).size(), 1u);
  // Nothing would ever send these: an emitter made before the close and one
  // made after both say so.
  for (Emitter e : {before_close, m.WithTagValues({"put"})}) {
    Status s = e.Emit({Store(2)});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(), "client closed");
  }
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
  // The tenant's configuration may still be pending at this moment. The value is kept until the
  // tenant is active and goes out with the first pass.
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
  // Names and tags are checked while the client is being created, so a bad one gives an error and
  // no client. Both a blank in a key and an empty value make a global tag invalid.
  for (const auto& tc : cases) {
    auto c = sdk->NewClient(tc.prefix, tc.options);
    ASSERT_FALSE(c) << tc.error;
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
  // Options take effect in the order given: 60 is a supported interval and is set, then 7 is not
  // in the list and leaves the 60 in place.
  auto c = sdk->NewClient("demo", {SetTenant("team.b"), SetTimeInterval(60), SetTimeInterval(7)});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->settings().interval_s, 60);
  EXPECT_EQ(notices.Count("invalid interval 7s, reset to default 30s, supported intervals are [1 5 15 30 60 300 600 900]."),
            1u);
  // The default tenant never reports more often than the default interval.
  auto d = sdk->NewClient("demo", {SetTimeInterval(5)});
  ASSERT_TRUE(d);
  // The 5 seconds asked for are in the supported list, but the default tenant is held to at least
  // 30.
  EXPECT_EQ((*d)->settings().interval_s, 30);
  (*c)->Close();
  (*d)->Close();
}

TEST(ClientTest, MissingAgentWarnsThenDeliversOnceTheAgentAppears) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  qarn::testing::TempDir dir;
  // Only a path: no socket is created there until later in the test.
  const std::string path = dir.File("late.sock");
  auto sdk = NewSdk(ConfigFor(path));
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  // A missing agent does not make creation fail. The client exists and the problem is reported as
  // a notice.
  EXPECT_EQ(notices.Count("all metrics would be dropped"), 1u) << notices.text();
  EXPECT_NE(notices.text().find("metrics new writer error: "), std::string::npos);

  // Nothing listens yet: the pass drops its packet after its attempts.
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  // The result says that a pass was made, not that its packet arrived: it is true here although
  // the packet is dropped, and false for an inactive tenant in a later test.
  EXPECT_TRUE((*c)->SendOnce(std::chrono::system_clock::now()));
  EXPECT_EQ(notices.Count("metrics write message error: "), 1u) << notices.text();

  // The writer asks for its pool again on every write.
  platform::PacketServer server;
  {
    // Listens on the path the client was given at the start; an AgentSocket would choose a new
    // directory of its own.
    auto s = platform::PacketServer::Listen(platform::PacketTransport::kUnixSeqPacket, path);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(2)}));
  (*c)->Close();
  auto got = server.Receive(10s);
  // There are two levels to check: whether receiving worked at all, and whether a packet came
  // before the time ran out.
  ASSERT_TRUE(got && got->has_value());
  const auto rows = Decode({**got});
  const Row* r = Find(rows, "demo.x");
  ASSERT_NE(r, nullptr);
  // The 1 was lost with the dropped packet and is not sent again, so only the 2 is there.
  EXPECT_EQ(r->values, std::vector<double>{2});
}

// Waits for a packet that reports `name` with `value`, skipping the others
// (earlier values, the SDK's own monitoring).
bool ArrivesWithin(AgentSocket& agent, std::string_view name, double value, std::chrono::milliseconds limit) {
  // Reads in slices of 100 ms so that the time limit is looked at between packets; the wait can
  // run over the limit by about one slice.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = agent.TryReceive(100ms);
    if (!got) continue;
    const auto rows = Decode({*got});
    const Row* r = Find(rows, name);
    // Exact comparison of doubles is fine here, since the tests store small whole numbers, which a
    // double holds exactly.
    if (r && r->values == std::vector<double>{value}) return true;
  }
  return false;
}

// The agent serves, goes away, comes back at the same path, restarts and
// stalls: after each fault the next passes reach it again, and while it is
// gone the passes fail fast and count their packets as dropped.
TEST(ClientTest, DeliversAgainAfterTheAgentGoesAwayRestartsOrStalls) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  // The default tenant reports every 30 s at the most; another one may
  // report every second.
  auto c = sdk->NewClient("demo", {SetTenant("team.a"), SetTimeInterval(1)});
  ASSERT_TRUE(c) << c.error().what();
  WaitActive(**c);
  auto [m, err] = (*c)->NewMetric("level", {});
  ASSERT_TRUE(err);
  // The metric comes from a structured binding, so it is captured through a named reference, which
  // also works where bindings cannot be captured directly.
  auto store = [&metric = m](double v) { ASSERT_TRUE(metric.WithTagValues({}).Emit({Store(v)})); };
  constexpr auto kLimit = 4s;  // a few send intervals

  // Shows that delivery works before any fault, so a later failure can be put down to the fault.
  store(1);
  ASSERT_TRUE(ArrivesWithin(agent, "demo.level", 1, kLimit)) << "serving";

  struct Fault {
    const char* what;
    std::function<void()> run;
  };
  const Fault faults[] = {
      {"gone and back at the same path",
       [&] {
         agent.Stop();
         // Read before the store, so that the loop below sees the count rise because of this
         // value. It waits up to 400 * 10 ms = 4 s, enough for several one-second passes.
         const uint64_t before = (*c)->DroppedPackets();
         store(2);  // a pass meets no agent
         for (int i = 0; i < 400 && (*c)->DroppedPackets() == before; ++i) std::this_thread::sleep_for(10ms);
         EXPECT_GT((*c)->DroppedPackets(), before) << "a pass without an agent counts its packet as dropped";
         agent.Start();
       }},
      {"restarted", [&] {
         // The path is the same afterwards, but the pooled connection led to the old server, so
         // the next pass has to find it broken and connect again.
         agent.Stop();
         agent.Start();
       }},
      {"stalled for a while", [&] { std::this_thread::sleep_for(1500ms); }},
  };
  // Each round stores a new number: 11, 12 and 13 after the faults and 14 for the closing pass. A
  // late packet with the earlier 1 or 2 can therefore not be taken for the expected one.
  double v = 10;
  for (const auto& f : faults) {
    f.run();
    store(++v);
    EXPECT_TRUE(ArrivesWithin(agent, "demo.level", v, kLimit)) << "after the agent " << f.what;
  }
  // The closing pass too.
  store(++v);
  (*c)->Close();
  EXPECT_TRUE(ArrivesWithin(agent, "demo.level", v, kLimit)) << "the closing pass";
}

TEST(ClientTest, InactiveTenantStopsSendingAndRefusesValues) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  NoticeCapture notices;
  AgentSocket agent;
  auto sdk = NewSdk(ConfigFor(agent.path()));
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {});
  // The default tenant has already started when NewClient returns, so this configuration arrives
  // as a change to a running client. Its minimum of 60 seconds is above the 30 in use, which adds
  // a notice about the interval to the one about discarding.
  MetricsConfig off;
  off.IsTenantActive = false;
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
  // Being inactive blocks both ends: new values are refused, and a pass asked for by hand is not
  // made.
  EXPECT_FALSE(m.WithTagValues({}).Emit({Store(1)}));
  EXPECT_FALSE((*c)->SendOnce(std::chrono::system_clock::now()));
  (*c)->Close();
}

// A pool manager that never has a pool, slowly, and counts the requests to
// widen it.
class SlowPools : public ConnPoolManagerInterface {
 public:
  Result<std::shared_ptr<ChannelPool>> GetPool(const SocketConfig&) override {
    // Long enough that the three attempts of one pass take most of a one-second interval.
    std::this_thread::sleep_for(300ms);
    return Fail("dial refused");
  }
  void ReleasePool(const SocketConfig&) override {}
  bool IncreasePoolConns(const SocketConfig&) override {
    widen++;
    return true;
  }
  // Atomic because the client may ask from its own sending task as well as from the pass made by
  // the test.
  std::atomic<int> widen{0};
};

TEST(ClientTest, SlowPassAsksForMoreConnections) {
  NoticeCapture notices;
  auto pools = std::make_shared<SlowPools>();
  ClientContext ctx;
  // Nothing is ever dialled here, because the pool manager set below fails by itself. The test
  // therefore needs no Unix packet sockets and is not skipped without them.
  ctx.config.Exporting.DefaultTransport.Addrs = "/nonexistent/agent.sock";
  // Has no provider, so the tenant cannot become active by itself; the configuration applied by
  // hand below activates it.
  ctx.config_service = std::make_shared<ConfigProviderManager>();
  // Hands out one and the same object, so the counter the test reads is the one the client raises.
  ctx.pool_manager = [pools](const std::string&, int) { return pools; };
  // Another tenant may use a 1-second interval; the client is driven by hand.
  auto c = Client::New("demo", {SetTenant("team.c"), SetTimeInterval(1)}, ctx);
  ASSERT_TRUE(c) << c.error().what();
  MetricsConfig on;
  on.IsTenantActive = true;
  (*c)->ApplyConfig(on);
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  // Earlier requests may already have been counted, so the test compares with the number just
  // before its own pass.
  const int before = pools->widen.load();
  // Three write attempts of 300 ms each: well over 80% of the interval.
  (void)(*c)->SendOnce(std::chrono::system_clock::now());
  // Three failures of 300 ms make 900 ms, above the 800 ms that are 80% of the interval. The check
  // asks for more, not for exactly one more, as the sending task may add its own.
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
  // With no provider registered, fetching the configuration is an error, which is a different case
  // from a provider that answers with an inactive tenant.
  const std::string line = "Client: demo of Tenant: team.d failed to fetch config: metrics config provider manager "
                           "has no available config providers";
  // The configuration is fetched on a task of its own, so the notice may come some time after
  // NewClient has returned.
  for (int i = 0; i < 1000 && notices.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notices.Count(line), 1u) << notices.text();
  EXPECT_FALSE((*c)->IsTenantActive());
  (*c)->Close();
}

// Says whether a tenant is active, as the test switches it.
class SwitchProvider : public MetricsConfigProvider {
 public:
  // Being inactive is a successful answer here and not an error, so the client learns that it is
  // switched off instead of staying without a configuration.
  Result<MetricsConfig> GetConfig(std::string_view tenant) override {
    MetricsConfig c;
    c.Tenant = std::string(tenant);
    c.IsTenantActive = active.load();
    return c;
  }
  // Switched by the test while the client's configuration task may be reading it.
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
  // The first fetch must have seen the inactive answer before the switch is turned. Otherwise it
  // might already find the tenant active, and the refresh would go untested.
  for (int i = 0; i < 1000 && notices.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(notices.Count(line), 1u) << notices.text();
  auto [m, err] = (*c)->NewMetric("x", {});
  // Refused and not kept for later, which is why the packet at the end carries only the 4.
  EXPECT_FALSE(m.WithTagValues({}).Emit({Store(1)}));

  provider->active = true;
  // The new configuration is in force when this returns, so the checks below need no waiting.
  sdk->GetConfigService().Refresh();  // what the refresher does every 30 minutes
  EXPECT_TRUE((*c)->IsTenantActive());
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(4)}));
  (*c)->Close();
  const auto rows = Decode(agent.Receive(1));
  const Row* r = Find(rows, "demo.x");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->values, std::vector<double>{4});
}

// Answers every tenant active with its minimal interval, once the test
// opens the gate (until then clients stay pending).
class MinIntervalProvider : public MetricsConfigProvider {
 public:
  explicit MinIntervalProvider(std::map<std::string, int> min) : min_(std::move(min)) {}
  Result<MetricsConfig> GetConfig(std::string_view tenant) override {
    // Holds the configuration back for about 10 s at most and then answers even if the gate is
    // still closed, so a test that fails early cannot block the client's task for good.
    for (int i = 0; i < 10000 && !open.load(); ++i) std::this_thread::sleep_for(1ms);
    MetricsConfig c;
    c.IsTenantActive = true;
    auto it = min_.find(std::string(tenant));
    // A tenant missing from the map keeps the minimum that MetricsConfig starts with.
    if (it != min_.end()) c.MinIntervalInSecond = it->second;
    return c;
  }
  std::atomic<bool> open{false};

 private:
  std::map<std::string, int> min_;
};

TEST(ClientTest, PendingTenantWithLargerMinimumTakesTheDefaultInterval) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  struct Case {
    std::string tenant;
    int interval;
    int min;
    // The interval expected once the configuration has arrived. A request below the tenant's
    // minimum becomes 30 and not the minimum itself: 5 against a minimum of 60 gives 30.
    int want;
  } cases[] = {
      {"t.raise", 5, 60, 30},   // below the tenant's minimum: the default interval
      {"t.equal", 5, 5, 5},     // at the minimum: kept
      {"t.long", 300, 60, 300}, // above it: kept
  };
  std::map<std::string, int> min;
  for (const auto& c : cases) min[c.tenant] = c.min;
  auto provider = std::make_shared<MinIntervalProvider>(min);
  NoticeCapture notices;
  std::vector<std::unique_ptr<AgentSocket>> agents;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<Metric> metrics;
  std::vector<std::shared_ptr<SDK>> sdks;
  for (const auto& c : cases) {
    // Each case has its own agent and SDK, so the one packet read from an agent can only belong to
    // that case's client.
    agents.push_back(std::make_unique<AgentSocket>());
    sdks.push_back(SDK::New(ConfigFor(agents.back()->path()), {SetMetricsConfigProvider({provider})}));
    auto client = sdks.back()->NewClient("demo", {SetTenant(c.tenant), SetTimeInterval(c.interval)});
    ASSERT_TRUE(client) << client.error().what();
    clients.push_back(*client);
    // Made and fed while the tenant is pending: its rate is divided by the
    // interval in force when sending starts.
    auto [m, err] = clients.back()->NewMetric("x", {});
    ASSERT_TRUE(err);
    ASSERT_TRUE(m.WithTagValues({}).Emit({Incr(60)}));
    metrics.push_back(m);
  }
  // Opened only after all clients have been fed, so that every value was emitted while its tenant
  // was pending.
  provider->open = true;
  for (size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    WaitActive(*clients[i]);
    EXPECT_EQ(clients[i]->settings().interval_s, c.want) << c.tenant;
    const std::string line = "The minimal flush interval of tenant " + c.tenant + " is " + std::to_string(c.min) +
                             " second(s).  You set an invalid interval: " + std::to_string(c.interval) +
                             " second(s). It will reset to the default interval: 30 seconds";
    // Only the first case changes its interval and so gets the notice. All cases share one
    // capture, and the tenant's name in the text keeps them apart.
    EXPECT_EQ(notices.Count(line), c.want != c.interval ? 1u : 0u) << notices.text();
    clients[i]->Close();
    // The first pass carries everything emitted before sending started.
    const auto rows = Decode(agents[i]->Receive(1));
    const Row* r = Find(rows, "demo.x");
    ASSERT_NE(r, nullptr) << c.tenant;
    // A counter is sent as a rate: 60 gives 2 per second at an interval of 30, 12 at 5 and 0.2 at
    // 300. Dividing by the requested interval would give 12 in the first case.
    EXPECT_EQ(r->values, std::vector<double>{60.0 / c.want}) << c.tenant;
  }
}

// Gives the same tags at each call. The map keeps them sorted by key, which fixes the order in the
// printed status: an underscore sorts before small letters, so _primary_psm comes before cluster.
class FixedVendorTags : public VendorTagsProvider {
 public:
  explicit FixedVendorTags(std::map<std::string, std::string> tags) : tags_(std::move(tags)) {}
  std::map<std::string, std::string> VendorTags() const override { return tags_; }

 private:
  std::map<std::string, std::string> tags_;
};

TEST(SdkTest, PrintStatusCountsClientsAndShowsVendorTagsAtInfoLevel) {
  struct Case {
    std::map<std::string, std::string> tags;
    std::string shown;
  } cases[] = {
      {{}, "map[string]string{}"},
      {{{"cluster", "default"}, {"_primary_psm", "svc.a"}},
       R"(map[string]string{"_primary_psm":"svc.a", "cluster":"default"})"},
      // Go's escapes; valid UTF-8 stays, C1 controls and stray bytes do not.
      {{{"q", "say \"hi\"\n\t\\"}, {"u", "\xc3\xa9\x01\x7f\xc2\x85\xff"}},
       R"(map[string]string{"q":"say \"hi\"\n\t\\", "u":")" "\xc3\xa9" R"(\x01\x7f\u0085\xff"})"},
  };
  // Only its path matters, since no packet is read here, so this test also runs where such sockets
  // do not exist.
  AgentSocket agent;
  // The position of the case is also the number of clients to create: 0, 1 and 2.
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    // A new capture in each round starts with no text and puts the level back to debug, which the
    // round before had raised to warnings.
    NoticeCapture notices;
    auto sdk = SDK::New(ConfigFor(agent.path()), {SetVendorTagsProvider(std::make_shared<FixedVendorTags>(c.tags))});
    std::vector<std::shared_ptr<Client>> clients;
    for (size_t i = 0; i < n; ++i) {
      auto client = sdk->NewClient("demo" + std::to_string(i));
      ASSERT_TRUE(client) << client.error().what();
      clients.push_back(*client);
    }
    const std::string line =
        "[Metrics(v4)] sdk has " + std::to_string(n) + " clients. vendor tags: " + c.shown + "\n";
    sdk->PrintStatus();
    EXPECT_EQ(notices.Count(line), 1u) << notices.text();
    // An info notice: gone once the level is raised to warnings.
    metrics_sdk_log::SetLevel(metrics_sdk_log::kWarning);
    sdk->PrintStatus();
    // Still 1, counting the first call, so the second call wrote nothing.
    EXPECT_EQ(notices.Count(line), 1u);
    for (auto& cl : clients) cl->Close();
  }

  // The structured form names the level.
  NoticeCapture notices;
  std::string records;
  // Kept so that it can be put back below. The logger installed here writes into a local string,
  // which is gone when the test ends.
  const auto previous = metrics_sdk_log::StructuredLogger();
  metrics_sdk_log::SetStructuredLogger(std::make_shared<metrics_sdk_log::MetricLogger>(
      std::make_shared<metrics_sdk_log::ConsoleWriter>([&](std::string_view r) { records.append(r); }), false, false));
  metrics_sdk_log::SetStructured(true);
  SDK::New(ConfigFor(agent.path()))->PrintStatus();
  // The structured mode is a global setting too, so it is switched off before the text is examined
  // and an assertion can fail.
  metrics_sdk_log::SetStructured(false);
  metrics_sdk_log::SetStructuredLogger(previous);
  EXPECT_NE(records.find("[Metrics(v4)] level=Info msg=\"sdk has 0 clients. vendor tags: map[string]string{}\"\n"),
            std::string::npos)
      << records;
}

TEST(SdkTest, PrimaryPsmVendorTagIsTheMessagesProject) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  auto sdk = SDK::New(ConfigFor(agent.path()), {SetVendorTagsProvider(std::make_shared<FixedVendorTags>(
                                                    std::map<std::string, std::string>{{"_primary_psm", "svc.a"}}))});
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  (*c)->Close();
  const auto packets = agent.Receive(1);
  ASSERT_EQ(packets.size(), 1u);
  // The project stands in the message header, so the whole message is decoded here and not just
  // its rows.
  auto msg = metrics_codec::decoded::DecodeMessage(packets[0]);
  ASSERT_TRUE(msg) << msg.error().what();
  // A flat list in which keys and values alternate: account_id has an empty value, and project_id
  // takes the value of the vendor tag.
  EXPECT_EQ(msg->header_tags,
            (std::vector<std::string>{"account_id", "", "project_id", "svc.a"}))
      << ::testing::PrintToString(msg->header_tags);
}

TEST(SdkTest, VendorTagsJoinTheGlobalTagsAndWinAConflict) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  NoticeCapture notices;
  auto sdk = SDK::New(ConfigFor(agent.path()),
                      {SetVendorTagsProvider(std::make_shared<FixedVendorTags>(
                          std::map<std::string, std::string>{{"_primary_psm", "svc.a"}, {"zone", "z1"}}))});
  // The zone comes from both sides, team only from the client and _primary_psm only from the
  // vendor tags, so the conflict and both simple cases are covered.
  auto c = sdk->NewClient("demo", {SetGlobalTags({{"zone", "mine"}, {"team", "t"}})});
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {});
  ASSERT_TRUE(m.WithTagValues({}).Emit({Store(1)}));
  (*c)->Close();
  const auto rows = Decode(agent.Receive(1));
  const Row* r = Find(rows, "demo.x");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Tag(*r, "zone"), "z1");
  EXPECT_EQ(Tag(*r, "team"), "t");
  EXPECT_EQ(Tag(*r, "_primary_psm"), "svc.a");
  // The client's value is replaced, not refused: creation succeeds, and this notice is how the
  // user learns of the change.
  EXPECT_NE(notices.text().find("Client: demo of Tenant: " + ConfigFor(agent.path()).DefaultTenant +
                                " found a user-defined global tag in conflict with the vendor tags. It will be "
                                "overwritten by key: zone, value: z1"),
            std::string::npos)
      << notices.text();
}

TEST(SdkTest, MonitorReportsVersionAndClientCaches) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  GlobalConfig cfg = ConfigFor(agent.path());
  cfg.SelfMonitor.Enabled = true;
  cfg.SelfMonitor.GlobalTags = {{"team", "infra"}};
  auto sdk = NewSdk(cfg);
  // The monitor exists because the configuration enables it; the lines below follow this pointer.
  ASSERT_NE(sdk->monitor(), nullptr);
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {"k"});
  // Two tag values make two series of one metric, which is the number the cache column must show.
  ASSERT_TRUE(m.WithTagValues({"a"}).Emit({Store(1)}));
  ASSERT_TRUE(m.WithTagValues({"b"}).Emit({Store(1)}));
  auto [closed, closed_err] = (*c)->NewMetric("y", {});
  // Closes just this metric, so the refused value below is counted for demo.y while the client
  // stays open.
  closed.Close();
  EXPECT_FALSE(closed.WithTagValues({}).Emit({Store(1)}));
  // Puts the version and cache figures into the monitoring client. It has to come before that
  // client is closed, whose last pass delivers them.
  sdk->ReportStatus();
  WaitActive(*sdk->monitor()->client);
  // Close the monitoring client: its last pass carries what was emitted.
  sdk->monitor()->client->Close();

  const auto rows = Decode(agent.Receive(1));
  const Row* v = Find(rows, "inf.apm.ingress.version");
  ASSERT_NE(v, nullptr);
  // The version travels as a tag, and the value is a constant 1.
  EXPECT_EQ(v->values, std::vector<double>{1});
  EXPECT_EQ(Tag(*v, "sdk_version"), "unknown");
  EXPECT_EQ(Tag(*v, "component"), "vorlktsd");
  EXPECT_EQ(Tag(*v, "language"), "go");
  EXPECT_EQ(Tag(*v, "client_id"), std::to_string(sdk->id()));
  EXPECT_EQ(Tag(*v, "team"), "infra");
  // One block of fields per series of "metric".
  const Row* x = FindTagged(rows, "inf.apm.ingress.metric", "metric_name", "demo.x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->type, 7);
  EXPECT_EQ(x->fields, (std::vector<std::string>{"emit.success", "emit.fail", "cache.series", "cache.mem"}));
  EXPECT_EQ(Tag(*x, "tenant"), "default");
  EXPECT_EQ(Column(*x, "cache.series"), 2);
  EXPECT_GT(Column(*x, "cache.mem").value_or(0), 0);
  // Successful emits are sent as a rate: two values over the default interval of 30 seconds.
  EXPECT_EQ(Column(*x, "emit.success"), 2.0 / 30);
  // Nothing failed for this metric, and a field without values is absent from the row instead of
  // being 0.
  EXPECT_EQ(Column(*x, "emit.fail"), std::nullopt);
  const Row* y = FindTagged(rows, "inf.apm.ingress.metric", "metric_name", "demo.y");
  ASSERT_NE(y, nullptr);
  // One refused value over 30 seconds, counted although the metric was already closed.
  EXPECT_EQ(Column(*y, "emit.fail"), 1.0 / 30);
  (*c)->Close();
}

TEST(SdkTest, MonitorCountsEveryRefusedValueAsAFailure) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  AgentSocket agent;
  GlobalConfig cfg = ConfigFor(agent.path());
  cfg.SelfMonitor.Enabled = true;
  auto sdk = NewSdk(cfg);
  ASSERT_NE(sdk->monitor(), nullptr);
  auto c = sdk->NewClient("demo");
  ASSERT_TRUE(c);
  auto [m, err] = (*c)->NewMetric("x", {"k"});
  ASSERT_TRUE(m.WithTagValues({"a"}).Emit({Store(1)}));
  // Emitters that carry an error: wrong count, invalid value, unknown name,
  // an index out of order.
  EXPECT_FALSE(m.WithTagValues({}).Emit({Store(1)}));
  // The leading blank makes the value invalid. The error does not show when the emitter is made
  // but when it is used.
  EXPECT_FALSE(m.WithTagValues({" a"}).Emit({Store(1)}));
  EXPECT_FALSE(m.WithTags({{"nope", "v"}}).Emit({Store(1)}));
  // The metric's only tag is k, so appending another name first breaks the order. The index
  // carries that error through WithTagIndex to the Emit call.
  TagIndex index = m.NewTagIndex();
  m.AppendTag(index, "other", "v");
  EXPECT_FALSE(m.WithTagIndex(index).Emit({Store(1)}));
  (*c)->Close();
  // The monitoring client is still open at this point, so even a value refused by a closed client
  // can be counted.
  EXPECT_FALSE(m.WithTagValues({"a"}).Emit({Store(1)}));  // the client is closed
  WaitActive(*sdk->monitor()->client);
  sdk->monitor()->client->Close();

  const auto rows = Decode(agent.Receive(2));  // the client's last packet, then the monitor's
  const Row* x = FindTagged(rows, "inf.apm.ingress.metric", "metric_name", "demo.x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(Column(*x, "emit.success"), 1.0 / 30);
  // Four emitters with an error and one value after the close make five failures; the single good
  // value above is counted apart from them.
  EXPECT_EQ(Column(*x, "emit.fail"), 5.0 / 30);
}

// The process's own SDK, in a child process (this binary again) whose
// environment turns monitoring on and points at the test's agent.
TEST(SdkProcessTest, ChildWithMonitorSendsSelfMonitoring) {
  QARN_SKIP_WITHOUT_UNIX_PACKET_SOCKETS();
  // This one test plays both parts. The variable marks the child, which does its work and returns
  // before it could start a child of its own.
  if (std::getenv("QARN_SDK_CHILD")) {
    SDK& sdk = StartProcessSDK();
    auto c = sdk.NewClient("child");
    ASSERT_TRUE(c);
    auto [m, err] = (*c)->NewMetric("work", {});
    ASSERT_TRUE(m.WithTagValues({}).Emit({Store(5)}));
    sdk.ReportStatus();  // before the close, which forgets the client
    (*c)->Close();       // one packet, reported on the monitor
    ASSERT_NE(sdk.monitor(), nullptr);
    // The monitoring client gets its configuration on its own task; closing it while pending would
    // send nothing, and the parent would miss its second packet.
    WaitActive(*sdk.monitor()->client);
    sdk.monitor()->client->Close();
    return;
  }
  AgentSocket agent;
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  platform::RunOptions run;
  run.program = *exe;
  // Limits the child to this test, so that the rest of the binary's tests do not run there.
  run.args = {"--gtest_filter=SdkProcessTest.ChildWithMonitorSendsSelfMonitoring"};
  run.env = std::vector<std::string>{"QARN_SDK_CHILD=1", "METRICS_ENABLE_MONITOR=true",
                                     "METRICS_EXPORT_TRANSPORT_ADDR=" + agent.path()};
  Result<platform::RunResult> result = Fail("not run");
  // Runs beside the test, because the parent has to receive the packets while the child is still
  // sending. The thread writes the result, which may be read only after the join.
  std::thread child([&] { result = platform::RunProcess(run); });
  // One packet from the child's own client and one from its monitoring client, decoded together so
  // that the checks need not know which is which.
  const auto rows = Decode(agent.Receive(2));
  child.join();
  ASSERT_TRUE(result) << result.error().what();
  // A failed assertion in the child shows up here only as a non-zero exit code, so its output is
  // added to the message.
  EXPECT_EQ(result->exit_code, 0) << std::string(result->out.begin(), result->out.end())
                                  << std::string(result->err.begin(), result->err.end());
  ASSERT_NE(Find(rows, "child.work"), nullptr);
  const Row* v = Find(rows, "inf.apm.ingress.version");
  ASSERT_NE(v, nullptr);
  // The child's process number is not known beforehand, so only the presence of the tag is
  // checked.
  EXPECT_NE(Tag(*v, "pid"), "<absent>");
  // Describes the packet that the child's client sent when it closed, which is why bytes and
  // series must both be above 0.
  const Row* sent = FindTagged(rows, "inf.apm.ingress.sender", "cause", "send");
  ASSERT_NE(sent, nullptr);
  EXPECT_GT(Column(*sent, "bytes").value_or(0), 0);
  EXPECT_GT(Column(*sent, "series").value_or(0), 0);
  const Row* work = FindTagged(rows, "inf.apm.ingress.metric", "metric_name", "child.work");
  ASSERT_NE(work, nullptr);
  // The child used a single series. The figure was taken by ReportStatus while its client was
  // still registered.
  EXPECT_EQ(Column(*work, "cache.series"), 1);
}

}  // namespace
}  // namespace qarn::metrics_sdk
