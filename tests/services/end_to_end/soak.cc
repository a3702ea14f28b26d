// services_soak: a long-lived process that emits from 8 threads through
// every client kind (the metrics client, SDK clients with self-monitoring,
// the logger with its agent provider) while the agents they send to, real
// sockets served by this program, appear, vanish, stall (stop reading) and
// close their connections, round after round.
//
// After a warm-up it checks that resident memory and open descriptors stay
// flat (within 5%, or 1 MiB and 3 descriptors), that a 100 ms periodic task is never late by more than
// its period, that values reach the agents whenever they serve, and that
// stopping every client returns promptly. It ends with every agent serving
// and checks, per kind, that every value emitted was delivered or counted as
// dropped by the library that dropped it. It prints its figures and exits 1
// when a check fails.
//
//   services_soak [--seconds N]   (default 60; the long form is 600)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "services/logs/agent_client.h"
#include "services/logs/agent_msg.h"
#include "services/logs/agent_provider.h"
#include "services/logs/logger.h"
#include "services/metrics/batch_pool.h"
#include "services/metrics/client.h"
#include "services/metrics/client_v2.h"
#include "services/metrics/registry.h"
#include "services/metrics_codec/decoder.h"
#include "services/metrics_sdk/config_provider.h"
#include "services/metrics_sdk/sdk.h"
#include "platform/background.h"
#include "platform/packet_socket.h"
#include "support/process_usage.h"
#include "support/testutil.h"

namespace qarn::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::PacketTransport;
using qarn::testing::OpenDescriptors;
using qarn::testing::ResidentKiB;

constexpr int kEmitters = 8;
constexpr auto kProbePeriod = 100ms;

// Agent: a socket this program serves in a thread of its own. It reads while
// serving; while stalled it keeps the socket but reads nothing, so the
// senders meet a full buffer; while gone there is no socket at all.
class Agent {
 public:
  enum Mode { kServe, kStall, kGone };

  // `count` tells how many of the soak's values a packet delivers.
  Agent(const char* name, PacketTransport t, std::string path, std::function<uint64_t(ByteView)> count)
      : name_(name), transport_(t), path_(std::move(path)), count_(std::move(count)) {
    Listen();
    thread_ = std::thread([this] { Run(); });
  }
  ~Agent() {
    quit_.store(true);
    thread_.join();
  }

  const char* name() const { return name_; }
  const std::string& path() const { return path_; }
  uint64_t packets() const { return packets_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t values() const { return values_.load(); }

  // Set changes the mode; `reopen` closes the socket and every accepted
  // connection first and listens again at once (the agent restarted). An
  // agent that closes reads what is already waiting in its socket first:
  // what a sender wrote was delivered, and the sender cannot know otherwise.
  void Set(Mode m, bool reopen = false) {
    std::lock_guard lock(mu_);
    if (m == kGone || reopen) {
      if (mode_ != kGone) DrainLocked();
      server_ = platform::PacketServer();
    }
    if (m != kGone && (reopen || mode_ == kGone)) ListenLocked();
    mode_ = m;
  }

 private:
  void Listen() {
    std::lock_guard lock(mu_);
    ListenLocked();
  }
  void ListenLocked() {
    auto s = platform::PacketServer::Listen(transport_, path_);
    if (!s) {
      std::fprintf(stderr, "soak: agent %s cannot listen: %s\n", name_, s.error().message.c_str());
      std::exit(2);
    }
    server_ = std::move(*s);
  }
  void DrainLocked() {
    for (;;) {
      auto got = server_.Receive(0ms);
      if (!got || !got->has_value()) return;
      Take(**got);
    }
  }
  void Take(ByteView packet) {
    packets_.fetch_add(1);
    bytes_.fetch_add(packet.size());
    values_.fetch_add(count_(packet));
  }
  void Run() {
    while (!quit_.load()) {
      std::unique_lock lock(mu_);
      if (mode_ != kServe) {
        lock.unlock();
        std::this_thread::sleep_for(10ms);
        continue;
      }
      auto got = server_.Receive(10ms);
      if (got && got->has_value()) Take(**got);
    }
  }

  const char* name_;
  PacketTransport transport_;
  std::string path_;
  std::function<uint64_t(ByteView)> count_;
  std::mutex mu_;
  Mode mode_ = kServe;
  platform::PacketServer server_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> packets_{0}, bytes_{0}, values_{0};
  std::thread thread_;
};

// What each agent makes of a packet: how many of the soak's values it
// carries.

// The metrics client's datagram: one record of six strings (emit, type,
// name, value, tags, timestamp) or an array of them; counters are summed
// per flush, so the values of "soak.hits" add up to the emits delivered.
uint64_t CountMetricsValues(ByteView datagram) {
  uint64_t n = 0;
  try {
    msgpack::object_handle h = msgpack::unpack(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    const msgpack::object& o = h.get();
    if (o.type != msgpack::type::ARRAY) return 0;
    auto record = [&](const msgpack::object& r) {
      if (r.type != msgpack::type::ARRAY || r.via.array.size < 4) return;
      if (r.via.array.ptr[2].as<std::string>() != "soak.hits") return;
      n += uint64_t(std::stod(r.via.array.ptr[3].as<std::string>()));
    };
    if (o.via.array.size > 0 && o.via.array.ptr[0].type == msgpack::type::STR) {
      record(o);
    } else {
      for (uint32_t i = 0; i < o.via.array.size; ++i) record(o.via.array.ptr[i]);
    }
  } catch (const std::exception&) {
    return 0;
  }
  return n;
}

// The SDK's codec messages: a counter reports its running total, so what
// has been delivered of a series is the largest total seen for it; a packet
// delivers what it raises those totals by. Called from one agent's thread.
class SdkValues {
 public:
  uint64_t operator()(ByteView packet) {
    auto m = metrics_codec::decoded::DecodeMessage(packet);
    if (!m) return 0;
    uint64_t raised = 0;
    for (const auto& b : m->blocks) {
      if (b.name != "soak.a.work" && b.name != "soak.b.work") continue;
      for (const auto& ms : b.measurements) {
        if (ms.values.empty()) continue;
        std::string key = b.name;
        for (const auto& [k, v] : ms.tags) key += "\n" + k + "=" + v;
        uint64_t& best = totals_[key];
        const auto total = uint64_t(ms.values[0]);
        if (total > best) {
          raised += total - best;
          best = total;
        }
      }
    }
    return raised;
  }

 private:
  std::map<std::string, uint64_t> totals_;
};

// The log agent's batch: one message per record.
uint64_t CountLogValues(ByteView packet) {
  logs::MsgBatch batch;
  if (!batch.Unmarshal(packet)) return 0;
  return batch.GetMsgs().size();
}

struct Sample {
  double at_s;
  long rss_kib;
  int fds;
};

long Median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(int seconds) {
  // Long enough for the queues, caches and allocator arenas to reach their
  // working size: from then on they must stay there.
  const auto warmup = std::chrono::seconds(std::clamp(seconds * 2 / 5, 10, 60));
  const auto total = std::chrono::seconds(seconds);
  qarn::testing::TempDir dir;
  Agent metrics_agent("metrics", PacketTransport::kUnixDatagram, dir.File("metric.sock"), CountMetricsValues);
  Agent sdk_agent("sdk", PacketTransport::kUnixSeqPacket, dir.File("metric_seqpacket.sock"), SdkValues());
  Agent log_agent("log", PacketTransport::kUnixSeqPacket, dir.File("log.sock"), CountLogValues);
  Agent* agents[] = {&metrics_agent, &sdk_agent, &log_agent};

  // The metrics client with its queue workers and the shared 200 ms flush.
  metrics::StartQueueWorkers();
  metrics::StartPeriodicFlush();
  auto& mclient = metrics::MetricsClientV2::New(metrics_agent.path(), "soak", true);

  // Two SDK clients with self-monitoring, sending every second: a tenant of
  // their own, since the default tenant reports every 30 s at the most.
  metrics_sdk::GlobalConfig cfg;
  cfg.Exporting.DefaultTransport.Addrs = sdk_agent.path();
  cfg.SelfMonitor.Enabled = true;
  auto sdk = metrics_sdk::SDK::New(
      cfg, {metrics_sdk::SetMetricsConfigProvider({std::make_shared<metrics_sdk::AcceptAllConfigProvider>()})});
  std::vector<std::shared_ptr<metrics_sdk::Client>> sdk_clients;
  for (const char* prefix : {"soak.a", "soak.b"}) {
    auto c = sdk->NewClient(prefix, {metrics_sdk::SetTenant("soak"), metrics_sdk::SetTimeInterval(1)});
    if (!c) {
      std::fprintf(stderr, "soak: sdk client: %s\n", c.error().message.c_str());
      return 2;
    }
    sdk_clients.push_back(*c);
  }
  // One metric per client, shared by the threads that emit through it: a
  // second metric of the same name is refused (and given as a no-op one).
  std::vector<metrics_sdk::Metric> sdk_metrics;
  for (const auto& c : sdk_clients) {
    auto [metric, made] = c->NewMetric("work", {"thread"});
    if (!made) {
      std::fprintf(stderr, "soak: sdk metric: %s\n", made.error().message.c_str());
      return 2;
    }
    sdk_metrics.push_back(metric);
  }

  // The logger with the agent provider, counting through its own metrics
  // client at the metrics agent.
  logs::AgentClientOptions aopts;
  aopts.socket_path = log_agent.path();
  aopts.metrics = &metrics::MetricsClient::New(metrics_agent.path(), "soak.logagent", true);
  auto agent_client = std::make_shared<logs::AgentClient>(aopts);
  auto logger = logs::Logger::Create(logs::Deployment{.psm = "soak.svc"}, logs::LineTexts{});
  logger->AddProvider(std::make_shared<logs::AgentProvider>(0, false, agent_client));
  logger->StartLogger();

  // The probe: a 100 ms periodic task on the shared scheduler; the longest
  // gap between two of its ticks after the warm-up, less its period, is how
  // late it ran.
  const auto start = Clock::now();
  std::atomic<int64_t> worst_late_us{0}, probe_ticks{0};
  std::stop_source probe_stop;
  auto last_tick = std::make_shared<Clock::time_point>(Clock::now());
  platform::StartPeriodicTask("soak probe", kProbePeriod, [&, last_tick] {
    const auto now = Clock::now();
    const auto late = now - *last_tick - kProbePeriod;
    *last_tick = now;
    probe_ticks.fetch_add(1);
    if (now - start < warmup) return;
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(late).count();
    int64_t prev = worst_late_us.load();
    while (us > prev && !worst_late_us.compare_exchange_weak(prev, us)) {
    }
  }, probe_stop);

  // Emitters: each round of each thread puts one value through every kind.
  std::atomic<bool> done{false};
  // Per kind: metrics client, SDK, logger.
  std::atomic<uint64_t> emitted{0}, refused[3] = {0, 0, 0};
  std::vector<std::thread> emitters;
  for (int t = 0; t < kEmitters; ++t) {
    emitters.emplace_back([&, t] {
      const metrics_sdk::Metric& metric = sdk_metrics[size_t(t) % sdk_metrics.size()];
      const std::string thread_tag = std::to_string(t);
      const std::vector<metrics::T> mtags = {{"thread", thread_tag}};
      uint64_t i = 0;
      while (!done.load(std::memory_order_relaxed)) {
        ++i;
        if (!mclient.EmitCounter("hits", 1, mtags)) refused[0].fetch_add(1, std::memory_order_relaxed);
        if (!metric.WithTagValues({thread_tag}).Emit({metrics_sdk::IncrCounter(1)})) {
          refused[1].fetch_add(1, std::memory_order_relaxed);
        }
        auto kv = std::make_shared<logs::KVLogMsg>();
        kv->msg = "soak record " + std::to_string(i);
        kv->level = 2;
        kv->headers = {{"psm", "soak.svc"}, {"level", "Info"}};
        kv->kvs = {{"thread", thread_tag}};
        if (!logger->SubmitKV(std::move(kv))) refused[2].fetch_add(1, std::memory_order_relaxed);
        emitted.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(2ms);
      }
    });
  }

  // The agents' rounds: serve, stall, serve, restart (connections closed),
  // vanish, come back. One round takes 11 s.
  struct Phase {
    Agent::Mode mode;
    bool reopen;
    std::chrono::milliseconds length;
  };
  const Phase round[] = {{Agent::kServe, false, 3000ms}, {Agent::kStall, false, 2000ms},
                         {Agent::kServe, false, 2000ms}, {Agent::kServe, true, 2000ms},
                         {Agent::kGone, false, 2000ms}};
  std::vector<Sample> samples;
  int rounds = 0;
  size_t phase = 0;
  auto phase_end = Clock::now() + round[0].length;
  auto next_sample = Clock::now();
  while (Clock::now() - start < total) {
    const auto now = Clock::now();
    if (now >= phase_end) {
      phase = (phase + 1) % std::size(round);
      if (phase == 0) ++rounds;
      for (Agent* a : agents) a->Set(round[phase].mode, round[phase].reopen);
      phase_end = now + round[phase].length;
    }
    if (now >= next_sample) {
      samples.push_back({std::chrono::duration<double>(now - start).count(), ResidentKiB(), OpenDescriptors()});
      next_sample += 250ms;
    }
    std::this_thread::sleep_for(20ms);
  }

  // The final phase: the emitters stop and every agent serves until each
  // kind has accounted for every value, delivered or counted as dropped (or
  // until the time runs out). The SDK sends once a second, each counter as
  // its running total, so a pass after the last emit delivers all of it.
  done.store(true);
  for (auto& th : emitters) th.join();
  for (Agent* a : agents) a->Set(Agent::kServe);
  const uint64_t per_kind = emitted.load();
  // Per kind: what was delivered, and what the library counted as dropped.
  auto delivered = [&](size_t k) { return agents[k]->values(); };
  auto counted = [&](size_t k) -> uint64_t {
    switch (k) {
      case 0: return mclient.DroppedSamples() + mclient.UnsentSamples();  // refused samples among them
      case 1: return refused[1].load();  // a running total carries every value it was not refused
      default: return refused[2].load() + agent_client->DroppedRecords();
    }
  };
  auto accounted = [&](std::initializer_list<size_t> kinds) {
    for (size_t k : kinds) {
      if (delivered(k) + counted(k) != per_kind) return false;
    }
    return true;
  };
  const auto final_begin = Clock::now();
  while (!accounted({0, 2}) && Clock::now() - final_begin < 6s) {
    mclient.Flush();
    std::this_thread::sleep_for(100ms);
  }
  // Closing an SDK client sends its totals once more.
  auto stop_begin = Clock::now();
  for (auto& c : sdk_clients) c->Close();
  double stop_s = std::chrono::duration<double>(Clock::now() - stop_begin).count();
  for (auto until = Clock::now() + 2s; !accounted({1}) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  const double final_s = std::chrono::duration<double>(Clock::now() - final_begin).count();

  // Stop the logger while the agents stall: nothing may wait on them for long.
  for (Agent* a : agents) a->Set(Agent::kStall);
  stop_begin = Clock::now();
  logger->Stop();
  probe_stop.request_stop();
  stop_s += std::chrono::duration<double>(Clock::now() - stop_begin).count();
  std::this_thread::sleep_for(300ms);  // a probe tick that was running has ended

  // Flatness over whole rounds, since what is open depends on the phase: the
  // first round after the warm-up against the last one. Memory by its
  // median; descriptors by their floor, what stays open when the agents have
  // gone and the connections are closed (a leak raises it; the peak moves
  // with how many connections the phase happens to catch open).
  std::vector<long> rss_base, rss_end;
  long fd0 = 1L << 30, fd1 = 1L << 30;
  const double warm_s = std::chrono::duration<double>(warmup).count();
  const double end_s = std::chrono::duration<double>(total).count();
  double round_s = 0;
  for (const Phase& p : round) round_s += std::chrono::duration<double>(p.length).count();
  for (const Sample& s : samples) {
    if (s.at_s >= warm_s && s.at_s < warm_s + round_s) {
      rss_base.push_back(s.rss_kib);
      fd0 = std::min<long>(fd0, s.fds);
    }
    if (s.at_s >= end_s - round_s) {
      rss_end.push_back(s.rss_kib);
      fd1 = std::min<long>(fd1, s.fds);
    }
  }
  const long rss0 = Median(rss_base), rss1 = Median(rss_end);
  long fd_peak = 0;
  for (const Sample& s : samples) {
    if (s.at_s >= warm_s) fd_peak = std::max<long>(fd_peak, s.fds);
  }

  std::printf("soak: %d s, %d rounds of agent faults, %d emitting threads\n", seconds, rounds, kEmitters);
  // Every value is delivered or counted as dropped: refused at the emit, or
  // dropped on the way (a full queue, a stalled or absent agent).
  for (size_t k = 0; k < std::size(agents); ++k) {
    const Agent* a = agents[k];
    std::printf("soak: %-7s %llu packets, %llu bytes; values emitted %llu, refused %llu, delivered %llu, "
                "counted as dropped %llu\n",
                a->name(), (unsigned long long)a->packets(), (unsigned long long)a->bytes(),
                (unsigned long long)per_kind, (unsigned long long)refused[k].load(),
                (unsigned long long)delivered(k), (unsigned long long)counted(k));
  }
  std::printf("soak: metrics client counted %llu samples dropped before sending (the refused among them), "
              "%llu samples in %llu records the agent did not take\n",
              (unsigned long long)mclient.DroppedSamples(), (unsigned long long)mclient.UnsentSamples(),
              (unsigned long long)mclient.UnsentRecords());
  std::printf("soak: log agent client counted %llu records dropped; sdk clients counted %llu, %llu packets dropped\n",
              (unsigned long long)agent_client->DroppedRecords(), (unsigned long long)sdk_clients[0]->DroppedPackets(),
              (unsigned long long)sdk_clients[1]->DroppedPackets());
  std::printf("soak: the final phase of serving agents took %.2f s\n", final_s);
  std::printf("soak: resident memory %ld KiB in the first round after the warm-up, %ld KiB in the last (%+.1f%%)\n",
              rss0, rss1,
              rss0 ? 100.0 * double(rss1 - rss0) / double(rss0) : 0.0);
  std::printf("soak: open descriptors at least %ld in the first round after the warm-up, %ld in the last; %ld at most\n",
              fd0, fd1, fd_peak);
  std::printf("soak: probe ticked %lld times, at most %.1f ms late (period %lld ms)\n",
              (long long)probe_ticks.load(), double(worst_late_us.load()) / 1000.0,
              (long long)std::chrono::milliseconds(kProbePeriod).count());
  std::printf("soak: stopping took %.3f s\n", stop_s);

  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::printf("soak: FAILED: %s\n", what.c_str());
      std::fflush(stdout);
      ++failures;
    }
  };
  // 1 MiB of slack: the bounded queues and per-thread caches may be fuller in
  // the last round than in the first when the machine is busy (seen: +600 KiB
  // on 9 MiB beside a sanitizer build), while a leak of anything per value
  // emitted grows by far more within the first minute.
  const long rss_allowed = rss0 + std::max<long>(1024, rss0 / 20);
  // Under a sanitizer, memory is the sanitizer's: its growth is reported only.
  if (qarn::testing::kSanitizedBuild && rss1 > rss_allowed) {
    std::printf("soak: (reported only, sanitized build) resident memory grew by more than 5%% (or 1 MiB)\n");
  } else {
    check(rss1 <= rss_allowed, "resident memory grew by more than 5% (or 1 MiB)");
  }
  // Three descriptors of slack, one per client that keeps a connection (the
  // two SDK clients and the log agent client): a connection to an agent that
  // has gone is only found closed at the client's next send, up to an
  // interval later and more on a loaded machine, so the floor of a round may
  // hold it or not.
  check(fd1 <= fd0 + std::max<long>(3, fd0 / 20), "open descriptors grew by more than 5% (or 3)");
  check(worst_late_us.load() <= std::chrono::duration_cast<std::chrono::microseconds>(kProbePeriod).count(),
        "a periodic task ran later than its period");
  check(stop_s < 3.0, "stopping took 3 s or more");
  for (Agent* a : agents) check(a->packets() > 0, std::string("agent ") + a->name() + " received nothing");
  for (size_t k = 0; k < std::size(agents); ++k) {
    check(refused[k].load() + agents[k]->values() <= per_kind,
          std::string("agent ") + agents[k]->name() + " got values that were never emitted, or twice");
    check(agents[k]->values() > 0, std::string("agent ") + agents[k]->name() + " got none of the values");
    const std::string what =
        std::string("agent ") + agents[k]->name() + ": delivered and counted as dropped is not what was emitted";
    check(delivered(k) + counted(k) == per_kind, what);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qarn::soak

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: services_soak [--seconds N]\n");
      return 2;
    }
  }
  if (seconds < 30) {
    std::fprintf(stderr, "soak: at least 30 seconds\n");
    return 2;
  }
  return qarn::soak::Run(seconds);
}
