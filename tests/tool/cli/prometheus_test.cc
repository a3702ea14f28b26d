// qarn agent's Prometheus page against the real thing: Debian's Prometheus
// server scrapes it and answers a query through its HTTP API, and promtool
// checks the page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "background_process.h"
#include "services/metrics/client_v2.h"
#include "services/metrics_codec/flat_message.h"
#include "services/metrics_sdk/agent_writer.h"
#include "platform/process.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kPromtool[] = "/usr/bin/promtool";

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// FreePort asks the system for a TCP port nobody uses right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// HttpGet returns the whole response (head and body), or "" when nothing
// answers.
std::string HttpGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

template <typename F>
bool WaitFor(F&& ok, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(PrometheusPageTest, APrometheusServerScrapesTheSummedCounters) {
  if (!Exists(kPrometheus) || !Exists(kPromtool)) {
    GTEST_SKIP() << "no " << kPrometheus << " or " << kPromtool << " (Debian package prometheus)";
  }
  TempDir dir;
  const std::string metricPath = dir.File("metric.sock");
  const std::string sdkPath = dir.File("metric_seqpacket.sock");
  const int pagePort = FreePort();
  BackgroundProcess agent(BinDir() + "/qarn",
                          {"agent", "--timeout", "60", "--prometheus", "127.0.0.1:" + std::to_string(pagePort),
                           metricPath, sdkPath},
                          dir.File("agent.out"), dir.File("agent.err"));
  ASSERT_TRUE(WaitFor([&] { return Exists(metricPath) && Exists(sdkPath); }, 10s)) << agent.Err();

  // First-generation samples: a counter in three parts over two batches
  // (one series), another series of it, a store twice, a timer twice.
  auto& c = metrics::MetricsClientV2::New(metricPath, "svc", true);
  const std::vector<metrics::T> tags = {{"a", "1"}, {"b.c", "x\"y"}};
  ASSERT_TRUE(c.EmitCounter("req", 2, tags));
  ASSERT_TRUE(c.EmitCounter("req", 3, tags));
  c.Flush();
  ASSERT_TRUE(c.EmitCounter("req", 1, tags));
  ASSERT_TRUE(c.EmitCounter("req", 10, std::vector<metrics::T>{{"a", "2"}}));
  ASSERT_TRUE(c.EmitStore("mem", 5));
  ASSERT_TRUE(c.EmitStore("mem", 4));
  ASSERT_TRUE(c.EmitTimer("lat", 1.5));
  ASSERT_TRUE(c.EmitTimer("lat", 2.5));
  c.Flush();
  // The metrics SDK's codec messages: a counter (kind 3) and a timer's
  // interval statistics (kind 5).
  auto made = metrics_sdk::NewAgentWriter(
      {metrics_sdk::WithConnPoolManager(metrics_sdk::ConnPoolManager::NewWithoutTask({})),
       metrics_sdk::WithAddrs({sdkPath})});
  ASSERT_TRUE(made.status) << made.status.error().message;
  {
    using namespace metrics_codec;
    const Time t0{std::chrono::seconds(1700000000)};
    auto m = NewFlatMessage(CodecVersion::kV4);
    ASSERT_TRUE(m->SetTimestamp(t0));
    ASSERT_TRUE(m->AppendMetric("sdk.hits", 3, {}, t0));
    ASSERT_TRUE(m->AppendRawMeasurement({{"k", "v"}}, true, {}, std::vector<double>{7}));
    const std::vector<Field> stats = {{"min", 0},     {"max", 0},     {"avg", 0},     {"sum", 0},
                                      {"counter", 0}, {"pct50", 0},   {"pct90", 0},   {"pct95", 0},
                                      {"pct99", 0},   {"pct999", 0}};
    ASSERT_TRUE(m->AppendMetric("sdk.lat", 5, stats, t0));
    ASSERT_TRUE(m->AppendRawMeasurement({{"k", "v"}}, true, std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                                        std::vector<double>{1, 3, 2, 8, 4, 2, 3, 3, 3, 3}));
    Bytes packet;
    ASSERT_TRUE(m->Encode(packet));
    Recycle(std::move(m));
    ASSERT_TRUE(made.writer->Write(packet));
  }

  // The samples land one by one as the agent reads them, so a scrape may
  // see part of a packet: wait until the page holds everything sent.
  const std::vector<std::string> wants = {
      "# TYPE svc_req_total counter\n",
      "svc_req_total{a=\"1\",b_c=\"x\\\"y\"} 6\n",
      "svc_req_total{a=\"2\"} 10\n",
      "# TYPE svc_mem gauge\n",
      "svc_mem 4\n",
      "# TYPE svc_lat summary\n",
      "svc_lat_count 2\n",
      "svc_lat_sum 4\n",
      "sdk_hits_total{k=\"v\"} 7\n",
      "sdk_lat_count{k=\"v\"} 4\n",
      "sdk_lat_sum{k=\"v\"} 8\n",
  };
  auto missing = [&](const std::string& page) {
    for (const auto& want : wants) {
      if (page.find(want) == std::string::npos) return want;
    }
    return std::string();
  };
  std::string response;
  ASSERT_TRUE(WaitFor(
      [&] {
        response = HttpGet(pagePort, "/metrics");
        return missing(Body(response)).empty();
      },
      10s))
      << "missing " << missing(Body(response)) << " in\n"
      << response << agent.Err();
  EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << response;
  const std::string page = Body(response);
  EXPECT_EQ(HttpGet(pagePort, "/other").find("200 OK"), std::string::npos);

  // promtool reads the page on its standard input.
  platform::RunOptions check;
  check.program = kPromtool;
  check.args = {"check", "metrics"};
  check.stdin_data = Bytes(page.begin(), page.end());
  auto checked = platform::RunProcess(check);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->exit_code, 0) << std::string(AsChars(checked->out)) << std::string(AsChars(checked->err));

  // The server scrapes every 200 ms; its query API sums the counter's series.
  const int serverPort = FreePort();
  {
    std::ofstream cfg(dir.File("prometheus.yml"));
    cfg << "global:\n  scrape_interval: 200ms\n  scrape_timeout: 200ms\n"
        << "scrape_configs:\n  - job_name: qarn\n    static_configs:\n      - targets: ['127.0.0.1:" << pagePort
        << "']\n";
  }
  BackgroundProcess server(kPrometheus,
                           {"--config.file=" + dir.File("prometheus.yml"), "--storage.tsdb.path=" + dir.File("tsdb"),
                            "--web.listen-address=127.0.0.1:" + std::to_string(serverPort)},
                           dir.File("prometheus.out"), dir.File("prometheus.err"));
  std::string answer;
  const bool answered = WaitFor(
      [&] {
        answer = Body(HttpGet(serverPort, "/api/v1/query?query=sum(svc_req_total)"));
        return answer.find("\"16\"") != std::string::npos;
      },
      20s);
  EXPECT_TRUE(answered) << answer << "\n" << server.Err();
  EXPECT_NE(answer.find("\"status\":\"success\""), std::string::npos) << answer;
  const std::string timerCount = Body(HttpGet(serverPort, "/api/v1/query?query=svc_lat_count"));
  EXPECT_NE(timerCount.find("\"2\"]"), std::string::npos) << timerCount;
  server.Signal(SIGTERM);
  server.Wait();
  agent.Signal(SIGTERM);
  agent.Wait();
  EXPECT_FALSE(Exists(metricPath));
}

TEST(PrometheusPageTest, APortInUseIsNamed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  TempDir dir;
  const std::string path = dir.File("metric.sock");
  platform::RunOptions run;
  run.program = BinDir() + "/qarn";
  run.args = {"agent", "--timeout", "5", "--prometheus", addr, path};
  auto r = platform::RunProcess(run);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2);
  const std::string err(AsChars(r->err));
  EXPECT_EQ(err.rfind("qarn: agent: cannot serve http://" + addr + "/metrics: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(Exists(path)) << "its own socket is removed again";
}

}  // namespace
}  // namespace qarn::testing
