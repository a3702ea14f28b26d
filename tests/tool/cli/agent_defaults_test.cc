// `qarn agent --defaults`, `qarn call --hold` and `qarn env` together, as an
// operator uses them: in a private mount namespace where /opt and /tmp are
// empty, so that only the agent run here exists. Needs root (unshare -m);
// skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/testutil.h"

namespace qarn::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// JsonString returns the string member `key` of a flat JSON line, "" when
// absent (the texts here have no escapes).
std::string JsonString(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return line.substr(p, line.find('"', p) - p);
}

// The sample's tags as an object, from "a=1|b=2".
std::string TagsObject(const std::string& tb) {
  std::string out = "{";
  size_t start = 0;
  while (start < tb.size()) {
    size_t bar = std::min(tb.find('|', start), tb.size());
    const std::string one = tb.substr(start, bar - start);
    const size_t eq = one.find('=');
    if (out.size() > 1) out += ',';
    out += "\"" + one.substr(0, eq) + "\":\"" + one.substr(eq + 1) + "\"";
    start = bar + 1;
  }
  return out + "}";
}

TEST(AgentDefaultsTest, AHeldWorkersLivenessCarriesWhatQarnEnvPrints) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // In the build tree, which the namespace keeps reachable.
  const fs::path work = fs::path(BinDir()) / "agent-defaults";
  fs::remove_all(work);
  fs::create_directories(work);

  platform::RunOptions ro;
  ro.program = "/usr/bin/unshare";
  ro.args = {"-m", "bash", SourceDir() + "/tests/tool/cli/defaults_namespace.sh", BinDir() + "/qarn", work.string(), "2"};
  ro.env = std::vector<std::string>{
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "IS_KPX_DOCKER_ENV=1",  "MY_HOST_IP=10.1.2.3",
      "KPX_PSM=demo.svc",                   "KPX_STAGE=canary",     "SERVICE_CLUSTER=blue",
      "MY_POD_NAME=pod-7",                  "MY_POD_IP=10.9.8.7",   "METRICS_CLOUD_DC=dc9",
      "RUNTIME_IDC_NAME=idc9",              "HOSTNAME=n-demo-7"   , "CURRENT_VERSION=1.2.3",
  };
  auto r = platform::RunProcess(ro);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->exit_code, 0) << std::string(AsChars(r->err));

  const std::string env = ReadText(work / "env.out");
  EXPECT_NE(env.find(R"("PSM":"demo.svc")"), std::string::npos) << env;

  const std::string agentOut = ReadText(work / "agent.out");
  const std::string agentErr = ReadText(work / "agent.err");
  for (const char* addr : {"/opt/tmp/sock/metric_sdk1_seqpacket.sock", "/opt/tmp/sock/metric.sock", "/tmp/metric.sock",
                           "/opt/tmp/sock/metric_seqpacket.sock", "/opt/tmp/qxlogagent/unixpacket_v2.sock",
                           "127.0.0.1:9123"}) {
    EXPECT_NE(agentErr.find(std::string("listening on ") + addr + "\n"), std::string::npos) << agentErr;
  }
  // The first candidate socket gets the liveness sample, with the worker's
  // own tags and then the global tags qarn env printed.
  EXPECT_EQ(agentOut,
            R"({"address":"/opt/tmp/sock/metric_sdk1_seqpacket.sock","type":"store",)"
            R"("name":"vantrel.service.log.client.liveness","value":1,"timestamp":null,"tags":)" +
                TagsObject("env=prod|version=v1.0.0|" + JsonString(env, "global_tags")) + "}\n")
      << agentErr;
  // The held worker still answered (hello is not a method: an error response).
  EXPECT_EQ(ReadText(work / "call.status"), "1\n") << ReadText(work / "call.err");
  EXPECT_NE(ReadText(work / "call.err").find("IPC.METHOD_NOT_FOUND"), std::string::npos) << ReadText(work / "call.err");
  EXPECT_EQ(ReadText(work / "left.txt"), "") << "socket files left behind";
  fs::remove_all(work);
}

}  // namespace
}  // namespace qarn::testing
