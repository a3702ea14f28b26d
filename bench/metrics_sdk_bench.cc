// The metrics SDK's emission on callers' hot paths, beside its floors and
// beside prometheus-cpp, and the packing of a large interval.
//
// Emission: a known series with three tags (FNV-1a of the values, the shard's
// k-d tree lookup, an atomic add), a bound series (the emitter kept: the
// atomic add alone), the same into a field of a multi-field metric, a new series each time, and the floors (an
// atomic add alone; the hash and lookup alone). prometheus-cpp: a counter
// family with three labels looked up per call, and a held Counter&.
//
// Start-up: an SDK made from the default configuration with the accept-all
// provider (logger set up, refresher scheduled), then discarded.
//
// Packing: 1 000 000 series of one counter metric packed into version 4
// messages and encoded into packets (sink discards them); the heap growth per
// series is reported as the counter bytes_per_series.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "services/metrics_sdk/collector.h"
#include "services/metrics_sdk/metric.h"
#include "services/metrics_sdk/packer.h"
#include "services/metrics_sdk/sdk.h"

namespace {

using namespace qarn::metrics_sdk;

ClientSettings BenchSettings() {
  ClientSettings s;
  s.prefix = "bench";
  s.shard_count = 2;
  s.force_drop = kMaxSeriesPerMetric / 2 + 1;
  return s;
}

MetricRegistry& Registry() {
  static auto* reg = new MetricRegistry(BenchSettings());
  return *reg;
}

const Metric& KnownMetric() {
  static const Metric* m = [] {
    auto created = Registry().NewMetric("req", {"method", "status", "code"});
    return new Metric(created.first);
  }();
  return *m;
}

void BM_SdkStartup(benchmark::State& state) {
  for (auto _ : state) {
    auto sdk = SDK::New(LoadGlobalConfig([](std::string_view) { return std::optional<std::string>(); }),
                        {SetMetricsConfigProvider({std::make_shared<AcceptAllConfigProvider>()})});
    benchmark::DoNotOptimize(sdk.get());
  }
}
BENCHMARK(BM_SdkStartup);

void BM_EmitKnownSeries(benchmark::State& state) {
  const Metric& m = KnownMetric();
  for (auto _ : state) {
    auto st = m.WithTagValues({"encode", "ok", "0"}).Emit1(IncrCounter(1));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EmitKnownSeries)->Threads(1)->Threads(2);

// A bound series: the emitter that WithTagValues returns, kept by the
// caller, so an emission skips the lookup. Shared by the threads (the same
// series, as prometheus-cpp's held counter below).
void BM_EmitBoundSeries(benchmark::State& state) {
  static Emitter* bound = new Emitter(KnownMetric().WithTagValues({"encode", "ok", "0"}));
  for (auto _ : state) {
    auto st = bound->Emit1(IncrCounter(1));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EmitBoundSeries)->Threads(1)->Threads(2);

void BM_EmitTimerKnownSeries(benchmark::State& state) {
  const Metric& m = KnownMetric();
  for (auto _ : state) {
    auto st = m.WithTagValues({"encode", "ok", "0"}).Emit1(Observe(12, "latency"));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EmitTimerKnownSeries)->Threads(1)->Threads(2);

// A multi-field metric's known series: the field check ran once, when the
// field's aggregate was made, so this should cost what a single field does.
void BM_EmitMultiFieldKnownSeries(benchmark::State& state) {
  static const Metric* m = [] {
    auto created = Registry().NewMetricWithOps("multi", {"method", "status", "code"},
                                               {DefineField("calls", Kind::kCounter), DefineField("lat", Kind::kTimer),
                                                DefineField("inflight", Kind::kStore)});
    return new Metric(created.first);
  }();
  for (auto _ : state) {
    auto st = m->WithTagValues({"encode", "ok", "0"}).Emit1(IncrCounter(1, "calls"));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EmitMultiFieldKnownSeries)->Threads(1)->Threads(2);

void BM_EmitNewSeries(benchmark::State& state) {
  static const Metric* m = [] {
    auto created = Registry().NewMetric("fresh", {"method", "status", "code"});
    return new Metric(created.first);
  }();
  static std::atomic<uint64_t> next{0};
  std::string id;
  for (auto _ : state) {
    id = std::to_string(next.fetch_add(1, std::memory_order_relaxed));
    auto st = m->WithTagValues({"encode", id, "0"}).Emit1(IncrCounter(1));
    benchmark::DoNotOptimize(st);
  }
}
// Bounded: every iteration keeps a series.
BENCHMARK(BM_EmitNewSeries)->Threads(1)->Threads(2)->Iterations(200000);

void BM_FloorAtomicAdd(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_FloorAtomicAdd)->Threads(1)->Threads(2);

void BM_FloorHashAndLookup(benchmark::State& state) {
  static ShardingCollector* collector = [] {
    auto core = std::make_shared<MetricCore>();
    core->name = "floor";
    core->tag_names = {"method", "status", "code"};
    core->client = std::make_shared<ClientState>();
    auto* c = new ShardingCollector(core, 2, 1 << 20);
    // Some neighbours, so the walk is not a single node.
    for (int i = 0; i < 1000; ++i) {
      const std::string v = std::to_string(i);
      std::string_view values[] = {"encode", v, "0"};
      (void)c->Get(values);
    }
    return c;
  }();
  std::string_view values[] = {"encode", "ok", "0"};
  for (auto _ : state) {
    auto s = collector->Get(values);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FloorHashAndLookup)->Threads(1)->Threads(2);

prometheus::Family<prometheus::Counter>& PromFamily() {
  static auto* registry = new prometheus::Registry();
  static auto* family = &prometheus::BuildCounter().Name("req_total").Help("requests").Register(*registry);
  return *family;
}

void BM_PrometheusFamilyLookup(benchmark::State& state) {
  auto& family = PromFamily();
  for (auto _ : state) family.Add({{"method", "encode"}, {"status", "ok"}, {"code", "0"}}).Increment();
}
BENCHMARK(BM_PrometheusFamilyLookup)->Threads(1)->Threads(2);

void BM_PrometheusHeldCounter(benchmark::State& state) {
  static prometheus::Counter* counter = &PromFamily().Add({{"method", "held"}, {"status", "ok"}, {"code", "0"}});
  for (auto _ : state) counter->Increment();
}
BENCHMARK(BM_PrometheusHeldCounter)->Threads(1)->Threads(2);

class DiscardSink : public PacketSink {
 public:
  qarn::Status Write(qarn::ByteView packet) override {
    bytes += packet.size();
    return {};
  }
  uint64_t bytes = 0;
};

void BM_Pack1MSeries(benchmark::State& state) {
  constexpr int kSeries = 1000000;
  ClientSettings s = BenchSettings();
  s.global_tags = {{"cluster", "default"}, {"host", "10.0.0.1"}};
  const size_t heap_before = mallinfo2().uordblks;
  auto reg = std::make_unique<MetricRegistry>(s);
  auto created = reg->NewMetric("pack", {"method", "status", "code"});
  const Metric m = created.first;
  for (int i = 0; i < kSeries; ++i) {
    const std::string a = std::to_string(i % 1000);
    const std::string b = std::to_string(i / 1000);
    (void)m.WithTagValues({"encode", a, b}).Emit1(IncrCounter(i));
  }
  const size_t heap_after = mallinfo2().uordblks;
  DiscardSink sink;
  Packer packer(reg->settings(), sink);
  int64_t t = 0;
  for (auto _ : state) packer.Send(Time(std::chrono::seconds(t += 30)), reg->MetricsForPacking());
  state.counters["bytes_per_series"] = double(heap_after - heap_before) / kSeries;
  state.counters["series/s"] = benchmark::Counter(double(kSeries) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["packets"] = double(packer.stats().packets) / double(state.iterations());
}
BENCHMARK(BM_Pack1MSeries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
