// The metrics SDK's transport: packets written through the pooled agent
// writer into a local sequenced-packet agent, and the pool's Get/Put pair on
// a warm pool (no connect, no write), with one and two calling threads.
//
// The agent is a PacketServer drained by a background task in this process,
// so on a small machine the receiver competes with the writers for cores.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/metrics_sdk/agent_writer.h"
#include "platform/background.h"
#include "platform/packet_socket.h"

namespace {

using namespace qarn;
using namespace std::chrono_literals;

// One agent socket for the whole run, drained until the process ends.
const std::string& AgentPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/qarn-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::string p = std::string(dir) + "/metric_seqpacket.sock";
    auto server = platform::PacketServer::Listen(platform::PacketTransport::kUnixSeqPacket, p);
    if (!server) std::abort();
    auto shared = std::make_shared<platform::PacketServer>(std::move(*server));
    platform::StartBackgroundTask("bench agent", [shared](std::stop_token stop) {
      while (!stop.stop_requested()) (void)shared->Receive(1000ms);
    });
    return p;
  }();
  return path;
}

// A writer per initial pool size, shared by the benchmark's threads.
metrics_sdk::AgentWriter& Writer(int initial_cap) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<metrics_sdk::AgentWriter>>* writers =
      new std::map<int, std::unique_ptr<metrics_sdk::AgentWriter>>();
  std::lock_guard lock(mu);
  auto& w = (*writers)[initial_cap];
  if (!w) {
    metrics_sdk::ConnPoolSettings s;
    s.initial_cap = initial_cap;
    auto made = metrics_sdk::NewAgentWriter({metrics_sdk::WithConnPoolManager(metrics_sdk::ConnPoolManager::NewWithoutTask(s)),
                                             metrics_sdk::WithAddrs({AgentPath()})});
    if (!made.status) std::abort();
    w = std::move(made.writer);
  }
  return *w;
}

void BM_WriteThroughPool(benchmark::State& state) {
  auto& w = Writer(static_cast<int>(state.range(0)));
  const Bytes packet(static_cast<size_t>(state.range(1)), 0x5a);
  int64_t failed = 0;
  for (auto _ : state) {
    if (!w.Write(packet)) failed++;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_WriteThroughPool)
    ->ArgNames({"initial_cap", "bytes"})
    ->Args({1, 512})
    ->Args({2, 512})
    ->Args({1, 16384})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

std::shared_ptr<metrics_sdk::ChannelPool> WarmPool() {
  static auto* pool = [] {
    metrics_sdk::ChannelPoolConfig c;
    c.initial_cap = 2;
    c.max_cap = 2;
    c.max_idle = 2;
    c.factory = [] { return platform::PacketConn::Dial(platform::PacketTransport::kUnixSeqPacket, AgentPath()); };
    c.close = [](platform::PacketConn& conn) { conn.Close(); };
    auto p = metrics_sdk::ChannelPool::New(c);
    if (!p) std::abort();
    return new std::shared_ptr<metrics_sdk::ChannelPool>(*p);
  }();
  return *pool;
}

void BM_GetPut(benchmark::State& state) {
  auto pool = WarmPool();
  for (auto _ : state) {
    auto c = pool->Get();
    if (!c) std::abort();
    (void)pool->Put(std::move(*c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetPut)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
