// The huge-page heap policy (platform::ReserveHugePageHeap) under threads:
// 1, 2 and 4 threads each allocating, touching and freeing a mix of small
// and large blocks, as the service libraries' background threads do beside
// the request. Run once as is (glibc's defaults) and once with
// QARN_BENCH_HUGE_HEAP=1, which applies the policy before main:
//
//   ./heap_bench --benchmark_min_time=1
//   QARN_BENCH_HUGE_HEAP=1 ./heap_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/heap.h"

namespace {

const bool kPolicy = [] {
  const char* v = std::getenv("QARN_BENCH_HUGE_HEAP");
  if (v != nullptr && std::strcmp(v, "1") == 0) {
    qarn::platform::ReserveHugePageHeap();
    return true;
  }
  return false;
}();

// Sizes cycle from 64 bytes to 4 MiB: small parsing buffers beside chunk
// records and whole payloads. Each block is written once per page.
constexpr size_t kSizes[] = {64, 200, 1024, 4096, 16384, 65536, 131088, 262144, 1 << 20, 4 << 20};

void BM_AllocTouchFree(benchmark::State& state) {
  std::vector<void*> live(16, nullptr);
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t slot = i % live.size();
    std::free(live[slot]);
    const size_t n = kSizes[i % std::size(kSizes)];
    auto* p = static_cast<unsigned char*>(std::malloc(n));
    for (size_t off = 0; off < n; off += 4096) p[off] = static_cast<unsigned char>(off);
    p[n - 1] = 1;
    live[slot] = p;
    bytes += n;
    ++i;
  }
  for (void* p : live) std::free(p);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(kPolicy ? "huge-page heap" : "glibc defaults");
}
BENCHMARK(BM_AllocTouchFree)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
