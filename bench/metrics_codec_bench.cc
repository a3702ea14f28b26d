// Metrics message encoding and the name / tag-value checks.
//
// Encoding: each iteration is one flush cycle of the SDK: a run of series
// appended to a pooled builder, the message encoded into a reused packet
// buffer, the builder cleared. Counters give series per second, MB/s of
// encoded bytes and heap allocations per series (zero once warm).
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "services/metrics_codec/chars.h"
#include "services/metrics_codec/flat_message.h"

// Counting replacement of the global allocator: new and delete are replaced
// together, so malloc/free pair up even where the compiler cannot see it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qarn;
using namespace qarn::metrics_codec;

constexpr int kMetrics = 20;
constexpr int kSeriesPerMetric = 25;

struct Series {
  int32_t hash;
  Bytes tags;
};

void BM_Encode(benchmark::State& state) {
  const auto version = state.range(0) == 3 ? CodecVersion::kV3 : CodecVersion::kV4;
  const bool merge = state.range(1) != 0;
  auto m = NewFlatMessage(version, {WithSeriesMergeable(merge),
                                    WithProperties({"sdk", "bench-1.0", "project_id", "p"})});
  std::vector<std::string> names;
  for (int i = 0; i < kMetrics; ++i) names.push_back("service.request.latency_" + std::to_string(i));
  std::vector<Series> series;
  for (int i = 0; i < kSeriesPerMetric; ++i) {
    Tags tags = {{"cluster", "default"}, {"endpoint", "/api/v" + std::to_string(i)}, {"status", "200"}};
    Series s{int32_t(HashTags(tags)), {}};
    (void)EncodeTags(s.tags, tags);
    series.push_back(std::move(s));
  }
  const double values[] = {12.5};
  const Time now = std::chrono::system_clock::now();
  Bytes packet;
  size_t bytes = 0;
  uint64_t allocs_before = 0;
  int64_t counted_series = 0;
  int64_t cycles = 0;
  for (auto _ : state) {
    if (cycles == 1) allocs_before = g_allocs.load();  // the first cycle warms the buffers
    for (const std::string& name : names) {
      if (!merge && !m->AppendMetric(name, 0, {}, now)) state.SkipWithError("append metric");
      for (const Series& s : series) {
        if (merge && !m->AppendMetric(name, 0, {}, now)) state.SkipWithError("append metric");
        if (!m->AppendMeasurement(s.hash, s.tags, {}, values)) state.SkipWithError("append measurement");
      }
    }
    packet.clear();
    if (!m->Encode(packet)) state.SkipWithError("encode");
    bytes += packet.size();
    benchmark::DoNotOptimize(packet.data());
    m->Clear();
    if (cycles >= 1) counted_series += kMetrics * kSeriesPerMetric;
    ++cycles;
  }
  const int64_t total_series = state.iterations() * kMetrics * kSeriesPerMetric;
  state.SetItemsProcessed(total_series);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["allocs_per_series"] =
      counted_series ? double(g_allocs.load() - allocs_before) / double(counted_series) : 0.0;
  state.counters["message_bytes"] = double(packet.size());
  Recycle(std::move(m));
}
BENCHMARK(BM_Encode)->ArgNames({"version", "merge"})->Args({3, 0})->Args({4, 0})->Args({3, 1})->Args({4, 1});

std::vector<std::string> Strings(size_t len) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i) {
    std::string s;
    for (size_t j = 0; j < len; ++j) s.push_back(alphabet[(i * 7 + j * 13) % alphabet.size()]);
    out.push_back(s);
  }
  return out;
}

template <bool (*Check)(std::string_view)>
void BM_Check(benchmark::State& state) {
  const auto strs = Strings(size_t(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Check(strs[i++ & 63]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Check<detail::IsValidNameTable>)->Name("Name/table")->Arg(8)->Arg(24)->Arg(64)->Arg(200);
BENCHMARK(BM_Check<detail::IsValidNameSimd>)->Name("Name/simd")->Arg(8)->Arg(24)->Arg(64)->Arg(200);
BENCHMARK(BM_Check<detail::IsValidTagValueTable>)->Name("TagValue/table")->Arg(8)->Arg(24)->Arg(64)->Arg(200);
BENCHMARK(BM_Check<detail::IsValidTagValueSimd>)->Name("TagValue/simd")->Arg(8)->Arg(24)->Arg(64)->Arg(200);

}  // namespace
