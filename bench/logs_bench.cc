// The logging hot paths: rendering a typical plain record as its text line,
// and encoding and decoding log agent records, beside the code protoc
// generates for the same schema.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_msg.pb.h"
#include "services/logs/agent_client.h"
#include "services/logs/agent_msg.h"
#include "services/logs/level.h"
#include "services/logs/log_line.h"
#include "platform/packet_socket.h"

// Every allocation of the process is counted, so a benchmark can report
// allocations per operation. (GCC takes the free in the replaced delete for a
// mismatch with the new it cannot see is replaced too.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<uint64_t> g_allocs{0};
}
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qarn;
using namespace qarn::logs;

LogMsg typicalRecord() {
  LogMsg m;
  m.Level = LevelInfo;
  m.Time = LogTime{1714979289010000000, 8 * 3600};
  m.Location = "handler.cc:42";
  auto ctx = std::make_shared<LogContext>();
  ctx->values["K_LOGID"] = std::string("20240506070809010192000000007ABCDEF");
  ctx->values["K_SPANID"] = uint64_t{0x1234abcd5678};
  m.Ctx = ctx;
  m.Kvs = {"user", 7, "path", "/api/v1/items", "latency_ms", 12.5, "ok", true, "bytes", uint64_t{48213}};
  m.Msg = "request served\n";
  return m;
}

void BM_Encode2Text(benchmark::State& state) {
  LineFormat f;
  f.texts = LineTexts{SharedText("192.0.2.7"), "default", "prod"};
  f.psm = "demo.service";
  const LogMsg m = typicalRecord();
  size_t bytes = 0;
  benchmark::DoNotOptimize(encode2Text(f, m));  // warm the encoder pool
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    std::string line = encode2Text(f, m);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["allocs_per_line"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode2Text);

// A record as the agent provider builds it: the message and its 15 tags.
Msg typicalAgentMsg(int i) {
  Msg m;
  m.msg = "request served path=/api/v1/items user=" + std::to_string(i) + " latency_ms=12.500 ok=true " +
          std::string(120, 'x');
  m.tags = {{"_level", "Info"},         {"_ts", "1714979289010"},    {"_host", "192.0.2.7"},
            {"_language", "go"},        {"_psm", "demo.service"},    {"_cluster", "default"},
            {"_logid", "20240506070809010192000000007ABCDEF"},       {"_deployStage", "prod"},
            {"_podName", "demo-7f9c-x2"}, {"_process", "4242"},      {"_version", "v1(7)"},
            {"_location", "handler.cc:42"}, {"_spanID", "1234abcd5678"}, {"_taskName", "demo.service"},
            {"user", std::to_string(i)}};
  return m;
}

model::Msg toPb(const Msg& m) {
  model::Msg pb;
  pb.set_msg(m.msg);
  for (const auto& [k, v] : m.tags) (*pb.mutable_tags())[k] = v;
  return pb;
}

MsgBatch typicalBatch(int n) {
  MsgBatch b;
  for (int i = 0; i < n; ++i) b.msgs.push_back(typicalAgentMsg(i));
  return b;
}

model::MsgBatch typicalPbBatch(int n) {
  model::MsgBatch b;
  for (int i = 0; i < n; ++i) *b.add_msgs() = toPb(typicalAgentMsg(i));
  return b;
}

void BM_MsgMarshal(benchmark::State& state) {
  const Msg m = typicalAgentMsg(1);
  Bytes out;
  for (auto _ : state) {
    out.clear();
    m.AppendTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MsgMarshal);

void BM_MsgMarshal_Protoc(benchmark::State& state) {
  const model::Msg m = toPb(typicalAgentMsg(1));
  std::string out;
  for (auto _ : state) {
    out.resize(m.ByteSizeLong());
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MsgMarshal_Protoc);

void BM_MsgBatchMarshal(benchmark::State& state) {
  const MsgBatch b = typicalBatch(static_cast<int>(state.range(0)));
  Bytes out;
  for (auto _ : state) {
    out.clear();
    b.AppendTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MsgBatchMarshal)->Arg(64);

void BM_MsgBatchMarshal_Protoc(benchmark::State& state) {
  const model::MsgBatch b = typicalPbBatch(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.resize(b.ByteSizeLong());
    b.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MsgBatchMarshal_Protoc)->Arg(64);

void BM_MsgBatchUnmarshal(benchmark::State& state) {
  const Bytes wire = *typicalBatch(static_cast<int>(state.range(0))).Marshal();
  MsgBatch b;
  for (auto _ : state) {
    if (!b.Unmarshal(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.msgs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MsgBatchUnmarshal)->Arg(64);

void BM_MsgBatchUnmarshal_Protoc(benchmark::State& state) {
  const std::string wire = typicalPbBatch(static_cast<int>(state.range(0))).SerializeAsString();
  model::MsgBatch b;
  for (auto _ : state) {
    if (!b.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b.msgs().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_MsgBatchUnmarshal_Protoc)->Arg(64);

// A live local log agent: a sequenced-packet server in a thread of its own
// that takes every packet and counts the records in it.
class DrainingAgent {
 public:
  DrainingAgent() {
    char tmpl[] = "/tmp/qarn-logs-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = std::string(tmpl) + "/agent.sock";
    auto s = platform::PacketServer::Listen(platform::PacketTransport::kUnixSeqPacket, path_);
    if (!s) std::abort();
    server_ = std::move(*s);
    std::thread([this] {
      MsgBatch b;
      for (;;) {
        auto got = server_.Receive(std::chrono::milliseconds(100));
        if (!got || !got->has_value()) continue;
        if (b.Unmarshal(**got)) received_.fetch_add(b.msgs.size());
      }
    }).detach();  // lives as long as the benchmark program
  }
  const std::string& path() const { return path_; }
  uint64_t received() const { return received_.load(); }

 private:
  std::string path_;
  platform::PacketServer server_;
  std::atomic<uint64_t> received_{0};
};

DrainingAgent& drainingAgent() {
  static auto* a = new DrainingAgent();
  return *a;
}

// One or more threads call Send as fast as they can on one task. The queue
// holds 4096 records; what does not fit is dropped (and Send says so), so the
// figures are the rate Send returns at, the share it accepted, and the rate
// the agent received records at (the sender's real throughput).
std::shared_ptr<AgentClient> g_client;
uint64_t g_received_before = 0;

void BM_AgentSend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    AgentClientOptions o;
    o.socket_path = drainingAgent().path();
    g_client = std::make_shared<AgentClient>(std::move(o));
    g_received_before = drainingAgent().received();
  }
  const Msg m = typicalAgentMsg(state.thread_index());
  uint64_t accepted = 0;
  for (auto _ : state) {
    if (g_client->Send("demo.service", m)) accepted++;
  }
  state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto started = std::chrono::steady_clock::now();
    g_client->GracefullyExit();  // the rest of the queue leaves now
    state.counters["exit_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    g_client.reset();
    // The agent has had every packet once its count stops growing.
    uint64_t last = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      uint64_t now = drainingAgent().received();
      if (now == last) break;
      last = now;
    }
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(last - g_received_before), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_AgentSend)->Threads(1)->Threads(2)->UseRealTime()->MinTime(2.0);

}  // namespace
