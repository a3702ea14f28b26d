// Start-up cost of deployment environment detection, which the worker pays
// on every request: the values, the interface listing and the segment
// tables, and the tag values the metrics client asks for once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "services/env/env.h"
#include "platform/background.h"

namespace {

using qarn::env::Environment;
using qarn::env::HostSources;

// A root directory with segment files of `lines` IPv4 and IPv6 networks,
// as a large deployment has them.
std::string MakeRoot(int lines) {
  char tmpl[] = "/tmp/env_bench.XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::string dir = root + "/opt/tmp/consul_agent";
  std::string cmd = "mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) std::abort();
  std::ofstream v4(dir + "/netsegment"), v6(dir + "/netsegment6");
  for (int i = 0; i < lines; ++i) {
    v4 << "10." << (i >> 8 & 0xff) << "." << (i & 0xff) << ".0/24 dc" << (i % 7) << "\n";
    v6 << "fdbd:" << std::hex << i << std::dec << "::/32 dc" << (i % 7) << "\n";
  }
  v4 << "10.0.0.0/8 wide\n";
  std::ofstream(dir + "/datacenter") << "dc1\n";
  return root;
}

// The real host: process environment, interfaces and /opt paths.
void BM_EnvironmentRealHost(benchmark::State& state) {
  for (auto _ : state) {
    Environment env{HostSources{}};
    benchmark::DoNotOptimize(env.HostIP());
  }
}
BENCHMARK(BM_EnvironmentRealHost)->Unit(benchmark::kMicrosecond);

void BM_EnvironmentWithSegmentFiles(benchmark::State& state) {
  HostSources src;
  src.root = MakeRoot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Environment env{src};
    benchmark::DoNotOptimize(env.GetIDCFromHost("10.1.2.3"));
  }
  std::system(("rm -rf " + src.root).c_str());
}
BENCHMARK(BM_EnvironmentWithSegmentFiles)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

// What the metrics client reads at its start: GetDC, GetHost and the rest.
void BM_MetricsTagsRealHost(benchmark::State& state) {
  for (auto _ : state) {
    Environment env{HostSources{}};
    benchmark::DoNotOptimize(env.MetricsTags());
  }
}
BENCHMARK(BM_MetricsTagsRealHost)->Unit(benchmark::kMicrosecond);

// Starting the refresh timer thread (stopped at once so threads do not pile up).
void BM_StartRefreshTask(benchmark::State& state) {
  for (auto _ : state) {
    std::stop_source stop;
    qarn::platform::StartPeriodicTask("bench", std::chrono::seconds(300), [] {}, stop);
    stop.request_stop();
  }
}
BENCHMARK(BM_StartRefreshTask)->Unit(benchmark::kMicrosecond);

}  // namespace
