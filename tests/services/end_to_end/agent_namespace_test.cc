// The worker's service libraries against a metrics agent at the host's
// default socket paths, end to end: the real worker and `qarn agent` in a
// private mount namespace where /opt and /tmp are empty, so that only the
// agents each case sets up exist. Needs root (unshare -m); skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/testutil.h"
#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSeqPacket[] = "/opt/tmp/sock/metric_sdk1_seqpacket.sock";
constexpr char kOptDatagram[] = "/opt/tmp/sock/metric.sock";
constexpr char kTmpDatagram[] = "/tmp/metric.sock";
constexpr char kSdkExport[] = "/opt/tmp/sock/metric_seqpacket.sock";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

struct NamespaceRun {
  std::vector<std::string> agentOutputs;  // what each agent printed
  std::string response;
  std::string workerErr;
  int workerStatus = -1;
};

class AgentNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // Under the build tree, which the namespace keeps reachable wherever it lies.
    work_ = fs::path(BinDir()) / "agent-namespace" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work_);
    fs::create_directories(work_);
    const Bytes request = RequestFrame("hello", "{}", "ns-1");
    std::ofstream(work_ / "request.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(request.data()), std::streamsize(request.size()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  NamespaceRun Run(const std::vector<std::string>& agents, int holdSeconds, int count,
                   std::vector<std::string> env = {}) {
    platform::RunOptions ro;
    ro.program = "/usr/bin/unshare";
    ro.args = {"-m", "bash", SourceDir() + "/tests/services/end_to_end/agent_namespace.sh", WorkerPath(), BinDir() + "/qarn",
               (work_ / "request.bin").string(), work_.string(), std::to_string(holdSeconds),
               std::to_string(count)};
    ro.args.insert(ro.args.end(), agents.begin(), agents.end());
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    ro.env = env;
    auto r = platform::RunProcess(ro);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    NamespaceRun run;
    if (!r) return run;
    EXPECT_EQ(r->exit_code, 0) << std::string(r->err.begin(), r->err.end());
    for (size_t i = 0; i < agents.size(); i++) {
      run.agentOutputs.push_back(readFile(work_ / ("agent-" + std::to_string(i) + ".out")));
    }
    run.response = readFile(work_ / "response.bin");
    run.workerErr = readFile(work_ / "worker.err");
    run.workerStatus = std::stoi("0" + readFile(work_ / "worker.status"));
    return run;
  }

  // The answer a worker gives the same request with no agent and no services
  // switch: what every run here must still write.
  std::string ReferenceResponse() {
    WorkerOptions opts;
    opts.env = std::vector<std::string>{};
    const WorkerRun ref = RunWorker(RequestFrame("hello", "{}", "ns-1"), opts);
    return std::string(ref.out.begin(), ref.out.end());
  }

  fs::path work_;
};

bool isLiveness(const std::string& line) {
  return line.find(R"("type":"store","name":"vantrel.service.log.client.liveness","value":1)") != std::string::npos &&
         line.find(R"("env":"prod","version":"v1.0.0")") != std::string::npos;
}

TEST_F(AgentNamespaceTest, TheFirstReachableDefaultSocketGetsTheLivenessMetric) {
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    size_t receiver;  // index of the agent that must get the sample
  };
  const std::vector<Case> cases = {
      {"sequenced-packet socket", {kSeqPacket}, 0},
      {"datagram socket under /opt", {kOptDatagram}, 0},
      {"datagram socket under /tmp", {kTmpDatagram}, 0},
      {"the first candidate wins over the last", {kTmpDatagram, kSeqPacket}, 1},
      {"the second candidate wins over the third", {kTmpDatagram, kOptDatagram}, 1},
  };
  const std::string reference = ReferenceResponse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NamespaceRun run = Run(c.agents, 2, 1);
    ASSERT_EQ(run.agentOutputs.size(), c.agents.size());
    for (size_t i = 0; i < c.agents.size(); i++) {
      const auto got = lines(run.agentOutputs[i]);
      if (i == c.receiver) {
        ASSERT_EQ(got.size(), 1u) << run.agentOutputs[i];
        EXPECT_TRUE(isLiveness(got[0])) << got[0];
      } else {
        EXPECT_TRUE(got.empty()) << c.agents[i] << " got " << run.agentOutputs[i];
      }
    }
    EXPECT_EQ(run.workerStatus, 0) << run.workerErr;
    EXPECT_EQ(run.response, reference);
  }
}

TEST_F(AgentNamespaceTest, NoAgentAnywhereChangesNothing) {
  NamespaceRun run = Run({}, 1, 1);
  EXPECT_EQ(run.workerStatus, 0) << run.workerErr;
  EXPECT_EQ(run.workerErr, "");
  EXPECT_EQ(run.response, ReferenceResponse());
}

// A held worker keeps reporting: once at start, again a period later.
TEST_F(AgentNamespaceTest, LivenessRepeatsWhileTheWorkerLives) {
  NamespaceRun run = Run({kOptDatagram}, 17, 2);
  ASSERT_EQ(run.agentOutputs.size(), 1u);
  const auto got = lines(run.agentOutputs[0]);
  ASSERT_EQ(got.size(), 2u) << run.agentOutputs[0];
  for (const auto& line : got) EXPECT_TRUE(isLiveness(line)) << line;
  EXPECT_EQ(run.response, ReferenceResponse());
}

// The metrics SDK's self-monitoring in a held worker: its status report
// (every 15 s) goes out with the next send aligned to the monitor client's
// 30 s interval, as a codec message at the export socket.
TEST_F(AgentNamespaceTest, SelfMonitoringReachesTheExportSocket) {
  NamespaceRun run = Run({kSdkExport}, 50, 1, {"METRICS_ENABLE_MONITOR=true"});
  ASSERT_EQ(run.agentOutputs.size(), 1u);
  const auto got = lines(run.agentOutputs[0]);
  ASSERT_FALSE(got.empty()) << "no message within the hold; worker said: " << run.workerErr;
  bool version = false;
  for (const auto& line : got) {
    if (line.find(R"("name":"inf.apm.ingress.version")") == std::string::npos) continue;
    version = true;
    EXPECT_NE(line.find(R"("component":"vorlktsd")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("pid":")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("sdk_version":")"), std::string::npos) << line;
  }
  EXPECT_TRUE(version) << run.agentOutputs[0];
  EXPECT_EQ(run.workerStatus, 0) << run.workerErr;
  EXPECT_EQ(run.response, ReferenceResponse());
}

}  // namespace
}  // namespace qarn::testing
