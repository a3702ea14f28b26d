// Cost of one metric emission in the caller's thread, beside its floor.
//
// The client writes to the blackhole address (UDP mode, discarding writer),
// so what is measured is the caller's share: checks, the tag-set lookup and
// the append to the batch; full batches go to the queue workers, which run
// concurrently (on a small machine they compete for the same cores).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "services/metrics/batch_pool.h"
#include "services/metrics/client_v2.h"
#include "services/metrics/tags.h"

namespace {

using qarn::metrics::MetricsClientV2;
using qarn::metrics::T;

const std::vector<T>& KnownTags() {
  static const std::vector<T> tags = {{"method", "encode"}, {"status", "ok"}, {"code", "0"}};
  return tags;
}

MetricsClientV2& Client() {
  static MetricsClientV2* c = [] {
    qarn::metrics::StartQueueWorkers();
    auto& client = MetricsClientV2::New("blackhole", "bench", false);
    (void)client.DefineCounter("req");
    return &client;
  }();
  return *c;
}

void BM_EmitCounter(benchmark::State& state) {
  auto& c = Client();
  for (auto _ : state) {
    auto st = c.EmitCounter("req", 1, KnownTags());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EmitCounter)->Threads(1)->Threads(2);

void BM_Incr(benchmark::State& state) {
  static qarn::metrics::Counter* counter = [] {
    auto r = Client().RegisterCounter("registered", KnownTags());
    return r ? *r : nullptr;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(counter->Incr(1));
}
BENCHMARK(BM_Incr)->Threads(1)->Threads(2);

void BM_TimerAdd(benchmark::State& state) {
  static qarn::metrics::Timer* timer = [] {
    auto r = Client().RegisterTimer("lat", KnownTags());
    return r ? *r : nullptr;
  }();
  for (auto _ : state) timer->Add(1.5);
}
BENCHMARK(BM_TimerAdd)->Threads(1)->Threads(2);

// Floors: one shared atomic add, and finding a tag set's entry by its
// encoded text in a plain hash map (no lock).
void BM_FloorAtomicAdd(benchmark::State& state) {
  static std::atomic<int64_t> n{0};
  for (auto _ : state) benchmark::DoNotOptimize(n.fetch_add(1, std::memory_order_relaxed));
}
BENCHMARK(BM_FloorAtomicAdd)->Threads(1)->Threads(2);

void BM_FloorTagSetLookup(benchmark::State& state) {
  static const std::unordered_map<std::string, int> map = [] {
    std::unordered_map<std::string, int> m;
    std::string key;
    qarn::metrics::AppendTags(key, KnownTags());
    m[key] = 1;
    for (int i = 0; i < 100; i++) m["other=" + std::to_string(i)] = i;
    return m;
  }();
  std::string key;
  key.reserve(512);
  for (auto _ : state) {
    key.clear();
    qarn::metrics::AppendTags(key, KnownTags());
    benchmark::DoNotOptimize(map.find(key));
  }
}
BENCHMARK(BM_FloorTagSetLookup)->Threads(1)->Threads(2);

}  // namespace
