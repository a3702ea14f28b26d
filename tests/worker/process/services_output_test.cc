// The service libraries start in every worker process, before the request is
// read, and several of them have debug and notice switches in the
// environment. Whatever they print must go to standard error: the response
// on standard output has to be byte for byte the one an empty environment
// gets, with every switch on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/worker/run_worker.h"

namespace qarn::testing {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> env;
  // A line the worker must write to standard error, or must not.
  const char* err_has = nullptr;
  const char* err_lacks = nullptr;
};

constexpr char kLogAgentDebugNotice[] = "[logagent-gosdk] use debug mode\n";

// Every switch of the service libraries that prints something, alone and all
// together. The agent addresses point at nothing, so the senders look for
// their agents and fall back to discarding.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"metrics debug", {"DEBUG_BASEKIT_METRICS=1"}},
      {"log agent debug mode", {"__sdk_mode=debug"}, kLogAgentDebugNotice},
      {"log agent debug mode on the container platform", {"__sdk_mode=debug", "IS_KPX_DOCKER_ENV=1"},
       kLogAgentDebugNotice},
      {"log agent mode in other letter case", {"__sdk_mode=Debug", "IS_KPX_DOCKER_ENV=1"}, nullptr,
       kLogAgentDebugNotice},
      {"container platform", {"IS_KPX_DOCKER_ENV=1", "MY_HOST_IP=10.1.2.3", "KPX_PSM=demo.psm"}},
      {"metrics SDK self-monitoring", {"METRICS_ENABLE_MONITOR=true"}},
      {"metrics SDK bad interval", {"METRICS_DEFAULT_INTERVAL_IN_SECOND=soon"}},
      {"metrics SDK self-monitoring without an agent socket",
       {"METRICS_ENABLE_MONITOR=true", "METRICS_EXPORT_TRANSPORT_ADDR=/nonexistent/qarn/metric.sock"},
       "all metrics would be dropped"},
      {"metrics SDK unsupported interval", {"METRICS_DEFAULT_INTERVAL_IN_SECOND=45"},
       "set an invalid time interval: 45, reset to 30."},
      {"metrics agent over UDP", {"KPX_HOST_IP=127.0.0.1"}},
      {"everything",
       {"DEBUG_BASEKIT_METRICS=1", "__sdk_mode=debug", "IS_KPX_DOCKER_ENV=1", "MY_HOST_IP=10.1.2.3",
        "METRICS_ENABLE_MONITOR=true", "METRICS_DEFAULT_INTERVAL_IN_SECOND=soon", "KPX_HOST_IP=127.0.0.1"},
       kLogAgentDebugNotice},
  };
  return all;
}

TEST(ServicesOutputTest, DebugSwitchesNeverReachTheResponse) {
  // An unknown method and an encode without encryption: both answers are
  // fully determined by the request.
  const std::vector<Bytes> requests = {
      RequestFrame("hello", "{}", "quiet-1"),
      RequestFrame("encode", R"({"input_json":"{\"a\":1}","encryption":{"enabled":false}})", "quiet-2"),
  };
  for (const Bytes& request : requests) {
    WorkerOptions plain;
    plain.env = std::vector<std::string>{};
    const WorkerRun reference = RunWorker(request, plain);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    ASSERT_TRUE(ParseResponse(reference.out).has_value());
    for (const Case& c : cases()) {
      WorkerOptions opts;
      opts.env = c.env;
      const WorkerRun run = RunWorker(request, opts);
      EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
      EXPECT_EQ(run.out, reference.out) << c.name;
      if (c.err_has) {
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << c.name << ": " << run.err;
      }
      if (c.err_lacks) {
        EXPECT_EQ(run.err.find(c.err_lacks), std::string::npos) << c.name << ": " << run.err;
      }
    }
  }
}

}  // namespace
}  // namespace qarn::testing
