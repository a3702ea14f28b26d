// qarn agent: stand in for the local metrics and log agents and show what
// arrives.
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool/cli/args.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "common/bytes.h"
#include "worker/json/writer.h"
#include "services/logs/agent_client.h"
#include "services/metrics/agent_packet.h"
#include "services/metrics/sender.h"
#include "services/metrics_codec/decoder.h"
#include "services/metrics_codec/flat_message.h"
#include "services/metrics_sdk/config.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/packet_socket.h"
#include "platform/path.h"
#include "platform/interrupt.h"
#include "platform/worker_pool.h"
#ifdef QARN_HAVE_LOG_DECODER
#include "tool/decoders/log_batch.h"
#endif
#ifdef QARN_HAVE_PROMETHEUS
#include "tool/cli/prometheus_page.h"
#endif

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn agent [--defaults] [--logs PATH]... [--prometheus HOST:PORT]
                  [--count N] [--timeout SECONDS] [ADDRESS...]

Listens where the metrics and log agents would and prints what arrives, one
JSON line per sample, measurement or log message, each naming the address it
came to, e.g.

  {"address":"/tmp/metric.sock","type":"counter","name":"svc.req","value":6,"timestamp":null,"tags":{"a":"1"}}
  {"address":"/opt/tmp/qxlogagent/unixpacket_v2.sock","message":"started","tags":{"_level":"Info"}}

ADDRESS (metrics; any number) is chosen the way a worker's sender chooses
its transport:
  /path/..._seqpacket.sock  a Unix sequenced-packet socket (any number of clients)
  /any/other/path           a Unix datagram socket
  HOST:PORT                 UDP on a numeric address ("localhost" is 127.0.0.1;
                            port 0 picks a free port)
A packet that starts with the metrics codec's magic number (what the metrics
SDK writes) is decoded as a codec message and printed as one line per
measurement, e.g.

  {"address":"...","type":0,"name":"svc.qps","timestamp":1700000000,"tags":{"a":"1"},"value":1}

Options:
  --defaults             listen at every address a worker on this host sends to:
                           the metrics sockets it probes (/opt/tmp/sock/metric_sdk1_seqpacket.sock,
                           /opt/tmp/sock/metric.sock, /tmp/metric.sock; the /sidecar/sock
                           ones when METRICSERVER2_SIDECAR=1), the metrics SDK's export
                           socket (/opt/tmp/sock/metric_seqpacket.sock, or
                           METRICS_EXPORT_TRANSPORT_ADDR), the log agent socket
                           (/opt/tmp/qxlogagent/unixpacket_v2.sock) and UDP 127.0.0.1:9123;
                           their directories must exist (mkdir -p /opt/tmp/sock /opt/tmp/qxlogagent)
  --logs PATH            listen as the log agent does (a sequenced-packet socket) and
                           print each message of a log batch as {"message":...,"tags":{...}}
                           (not in the Windows build)
  --prometheus HOST:PORT serve what arrived at http://HOST:PORT/metrics in the Prometheus
                           text format: counters (counter, rate_counter, meter) summed per
                           series as NAME_total, stores as gauges holding the last value,
                           timers as summaries (NAME_count, NAME_sum); names and tags with
                           every character outside [a-zA-Z0-9_:] as "_"
                           (the Windows build has no --prometheus)
  --count N              stop after N lines (samples, measurements and log messages together)
  --timeout SECONDS      stop after this long (decimal seconds)

Each address is printed to standard error when it is bound ("listening on ...").
An existing socket file that no one serves is replaced; socket files are
removed on exit, also on Ctrl-C, SIGTERM and SIGHUP. Packets that cannot be
decoded are reported on standard error and skipped.

Exit status: 0 stopped by --count or --timeout, 2 usage error or an address
that cannot be bound (in use, missing directory, an existing file that is not
a socket).
)";

int Usage(std::string_view problem) { return UsageError("agent", problem); }

// Decides by the text alone, without touching the file system: "/tmp/metric.sock" is a datagram
// socket, "/opt/tmp/sock/metric_seqpacket.sock" a sequenced-packet one, and whatever does not
// start with a slash, an empty string included, is UDP.
platform::PacketTransport TransportFor(std::string_view addr) {
  if (addr.empty() || addr.front() != '/') return platform::PacketTransport::kUdp;
  constexpr std::string_view kSeq = "seqpacket.sock";
  if (addr.size() >= kSeq.size() && addr.substr(addr.size() - kSeq.size()) == kSeq) {
    return platform::PacketTransport::kUnixSeqPacket;
  }
  return platform::PacketTransport::kUnixDatagram;
}

// Codec messages begin with the codec's magic number; the first-generation
// client's MessagePack records never do (they begin with an array header).
bool IsCodecMessage(ByteView packet) {
  // The size check comes first because the load reads 8 bytes.
  return packet.size() >= 8 && LoadU64Le(packet.data()) == metrics_codec::kMessageMagic;
}

// One address to listen at. RunAgent keeps these in the same order as the bound servers, so an
// index into one list is valid in the other.
struct Endpoint {
  std::string address;
  platform::PacketTransport transport;
  // Selects HandleLogs instead of HandleMetrics for the packets received here.
  bool logs = false;
};

// The addresses a worker started here would send to.
std::vector<Endpoint> DefaultEndpoints() {
  std::vector<Endpoint> out;
  for (const std::string& p : metrics::AgentSocketCandidates()) out.push_back({p, TransportFor(p)});
  std::string sdk = metrics_sdk::TransportConfig{}.Addrs;
  // A set, non-empty variable replaces the built-in SDK address instead of adding to it.
  if (auto v = platform::GetNonEmptyEnv("METRICS_EXPORT_TRANSPORT_ADDR")) sdk = std::move(*v);
  // Splits at commas and drops empty pieces: "a,,b" gives "a" and "b". With no comma left, the
  // minimum turns npos into the end of the string, so the last piece is taken and the next start
  // lies past the end. These addresses get a sequenced-packet socket whatever their name, unlike
  // those that go through TransportFor.
  for (size_t start = 0; start <= sdk.size();) {
    size_t comma = std::min(sdk.find(',', start), sdk.size());
    if (comma > start) out.push_back({sdk.substr(start, comma - start), platform::PacketTransport::kUnixSeqPacket});
    start = comma + 1;
  }
  out.push_back({logs::kLogAgentSocketPath, platform::PacketTransport::kUnixSeqPacket, true});
  out.push_back({"127.0.0.1:9123", platform::PacketTransport::kUdp});
  return out;
}

// Bind listens at one address, refusing to take over a socket that another
// process still serves and naming a missing directory as such.
Result<platform::PacketServer> Bind(const Endpoint& e) {
  if (e.transport != platform::PacketTransport::kUdp) {
    const std::string dir = platform::Dir(e.address);
    // A failed lookup is reported like a missing directory.
    if (auto d = platform::IsDirNoFollow(dir); !d || !*d) {
      return Fail("cannot listen at " + e.address + ": no directory " + dir);
    }
    // A successful connection means a live listener, so the address is left alone. A leftover
    // socket file refuses the connection and goes on to Listen.
    if (platform::PacketConn::Dial(e.transport, e.address)) {
      return Fail("cannot listen at " + e.address + ": another process serves it");
    }
  }
  auto s = platform::PacketServer::Listen(e.transport, e.address);
  if (!s) return Fail(s.error());  // names the address
  return s;
}

// Output prints whole lines from every listener, counts them and says when
// the run is over.
class Output {
 public:
  explicit Output(uint64_t limit) : limit_(limit) {}

  // Line prints `json` with the address as its first member; false once
  // the count is reached (the line is then not printed).
  bool Line(const std::string& address, std::string_view json) {
    // Held across the printing as well, so lines from different listener threads cannot mix and
    // none is printed after the run is over.
    std::lock_guard lock(mu_);
    if (done_) return false;
    std::string line = "{\"address\":";
    json::AppendQuoted(line, address);
    // Splices the address in behind the opening brace, so `json` must be a complete object. For
    // address "/a", {"v":1} becomes {"address":"/a","v":1}; an empty {} gets no comma, as nothing
    // follows the address.
    if (json.size() > 2) line += ',';
    line.append(json.substr(1));
    line += '\n';
    Print(line);
    // Counts only when there is a limit. The line that reaches it is printed and already returns
    // false: with a limit of 2, the first call returns true, the second prints and returns false,
    // and a third prints nothing.
    if (limit_ != 0 && ++seen_ >= limit_) Finish();
    return !done_;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    Finish();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Wait returns when the run is over or at `until`.
  void Wait(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mu_);
    if (until) {
      // The predicate covers spurious wakeups and a run that ended before the wait began.
      cv_.wait_until(lock, *until, [&] { return done_; });
    } else {
      cv_.wait(lock, [&] { return done_; });
    }
  }

 private:
  // The caller must hold mu_, which guards done_. Repeated calls are harmless, so the count, the
  // timeout and a receive error may all end the same run.
  void Finish() {
    done_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t seen_ = 0;
  bool done_ = false;
};

#ifdef QARN_HAVE_PROMETHEUS
using Page = MetricsPage;
#else
// Lets HandleMetrics keep one signature in builds without the page; RunAgent then passes a null
// pointer.
struct Page {};
#endif

// Prints one metrics packet, picking the decoder by its first bytes. A packet that cannot be
// decoded is reported and dropped while the listener goes on; a false result from Line ends the
// work early because the run is over.
void HandleMetrics(const std::string& address, const Bytes& packet, Output& out, Page* page) {
  if (IsCodecMessage(packet)) {
    auto message = metrics_codec::decoded::DecodeMessage(packet);
    if (!message) {
      PrintError("agent: " + address + ": invalid codec message: " + message.error().message);
      return;
    }
#ifdef QARN_HAVE_PROMETHEUS
    // The page takes the whole message before the first line is printed, so it can include
    // measurements that --count kept from being printed.
    if (page) page->AddCodecMessage(*message);
#endif
    for (const auto& line : metrics_codec::decoded::RenderJsonLines(*message)) {
      if (!out.Line(address, line)) return;
    }
    return;
  }
  auto samples = metrics::DecodeAgentPacket(packet);
  if (!samples) {
    PrintError("agent: " + address + ": " + samples.error().message);
    return;
  }
  for (const auto& s : *samples) {
#ifdef QARN_HAVE_PROMETHEUS
    // Added before the line is printed, so a sample that Line turns down is still on the page.
    if (page) page->AddSample(s);
#else
    (void)page;
#endif
    if (!out.Line(address, metrics::SampleJson(s))) return;
  }
}

// In a build without the log decoder this does nothing, and RunAgent has already refused every log
// endpoint there.
void HandleLogs(const std::string& address, const Bytes& packet, Output& out) {
#ifdef QARN_HAVE_LOG_DECODER
  auto batch = decoders::DecodeLogBatch(packet);
  if (!batch) {
    PrintError("agent: " + address + ": " + batch.error().message + " of " + std::to_string(packet.size()) +
               " bytes");
    return;
  }
  for (const auto& m : *batch) {
    if (!out.Line(address, decoders::LogMessageJson(m))) return;
  }
#else
  (void)address, (void)packet, (void)out;
#endif
}

// Works in stages: parse and check all options, bind every address, then serve until the count,
// the timeout or a receive error ends the run. Usage mistakes are thus reported before any socket
// exists.
int RunAgent(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"count", "timeout", "logs", "prometheus"}, {"help", "defaults"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }

  std::vector<Endpoint> endpoints;
  if (args->Has("defaults")) endpoints = DefaultEndpoints();
  for (const std::string& a : args->positional()) endpoints.push_back({a, TransportFor(a)});
  for (const std::string& p : args->All("logs")) {
    // The emptiness test must come first, since front() needs at least one character.
    if (p.empty() || p.front() != '/') return Usage("--logs needs an absolute socket path, not " + p);
    endpoints.push_back({p, platform::PacketTransport::kUnixSeqPacket, true});
  }
  if (endpoints.empty()) return Usage("expected an ADDRESS, --logs PATH or --defaults");
  std::set<std::string> distinct;
  for (const Endpoint& e : endpoints) {
    if (!distinct.insert(e.address).second) return Usage(e.address + " is given twice");
  }
#ifndef QARN_HAVE_LOG_DECODER
  for (const Endpoint& e : endpoints) {
    // DefaultEndpoints adds a log socket, so --defaults ends here as well in such a build.
    if (e.logs) return Usage("this build of qarn cannot read log batches (" + e.address + ")");
  }
#endif

  uint64_t limit = 0;  // 0: no limit
  if (auto c = args->Last("count")) {
    auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), limit);
    // The whole text must be consumed: "10x" parses as 10 but stops at the x and is refused. Zero
    // is refused because it means "no limit" internally.
    if (ec != std::errc() || end != c->data() + c->size() || limit == 0) {
      return Usage("--count needs a positive whole number");
    }
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> until;
  if (auto t = args->Last("timeout")) {
    double secs = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), secs);
    // Written as !(secs > 0) so that NaN is refused along with zero and negative numbers. The
    // upper bound also stops infinity and keeps the conversion to clock ticks below in range.
    if (ec != std::errc() || end != t->data() + t->size() || !(secs > 0) || secs > 1e7) {
      return Usage("--timeout needs a positive number of seconds");
    }
    // The deadline is fixed before binding, so the time that setup takes counts towards it.
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  }

  std::unique_ptr<Page> page;
#ifdef QARN_HAVE_PROMETHEUS
  // Declared after the page it is started with, so it is destroyed first.
  std::unique_ptr<PageServer> pageServer;
  if (auto hp = args->Last("prometheus")) page = std::make_unique<Page>();
#else
  if (args->Has("prometheus")) return Usage("--prometheus is not available in this build of qarn");
#endif

  // Everything is bound before anything is served; on a failure the sockets
  // bound so far (and only those) are closed and their files removed.
  // The socket files are removed if the tool is interrupted; the guards
  // outlive the servers, which remove their files when they close.
  std::vector<platform::RemoveOnInterrupt> ownFiles;
  std::vector<platform::PacketServer> servers;
  for (const Endpoint& e : endpoints) {
    auto s = Bind(e);
    if (!s) {
      PrintError("agent: " + s.error().message);
      return kExitFailure;
    }
    servers.push_back(std::move(*s));
    if (e.transport != platform::PacketTransport::kUdp) {
      // Registered only once Bind has succeeded, so an interrupt cannot remove a file that belongs
      // to another process. UDP addresses have no file to remove.
      auto guard = platform::RemoveOnInterrupt::Register(e.address);
      if (!guard) {
        PrintError("agent: " + e.address + ": " + guard.error().message);
        return kExitFailure;
      }
      ownFiles.push_back(std::move(*guard));
    }
  }
#ifdef QARN_HAVE_PROMETHEUS
  if (page) {
    // Started after all sockets are bound, so a failed bind never leaves a page being served.
    auto ps = PageServer::Start(*args->Last("prometheus"), *page);
    if (!ps) {
      PrintError("agent: " + ps.error().message);
      return kExitFailure;
    }
    pageServer = std::move(*ps);
    StderrLine("serving " + pageServer->Url());
  }
#endif
  // Shows the address actually bound, which matters for a UDP port of 0.
  for (const auto& s : servers) StderrLine("listening on " + s.LocalAddress());

  Output out(limit);
  std::atomic<bool> failed{false};
  // One thread per listener, and one more that ends the run at the count
  // or the timeout.
  platform::WorkerPool pool(static_cast<unsigned>(servers.size() + 1));
  // Each task runs until the end of the run, so each needs its own thread; with fewer, a listener
  // or the timeout would never get its turn. The tasks use the locals by reference, so they must
  // all be finished before the servers are cleared.
  pool.Run(servers.size() + 1, [&](unsigned, size_t i) {
    if (i == servers.size()) {
      // Without a timeout this waits for the count or a receive error. After a timeout, Stop is
      // what makes the listeners leave their loops.
      out.Wait(until);
      out.Stop();
      return;
    }
    const Endpoint& e = endpoints[i];
    const std::string address = servers[i].LocalAddress();
    while (!out.done()) {
      // The short wait bounds how long a quiet listener takes to notice that the run is over:
      // about 100 ms.
      auto got = servers[i].Receive(std::chrono::milliseconds(100));
      if (!got) {
        PrintError("agent: " + address + ": " + got.error().message);
        // One broken socket ends the whole run with a failure status, while undecodable packets
        // are only reported by the handlers.
        failed = true;
        out.Stop();
        return;
      }
      // No error but also no packet: the wait ran out, so check done() again.
      if (!got->has_value()) continue;
      if (e.logs) {
        HandleLogs(address, **got, out);
      } else {
        HandleMetrics(address, **got, out, page.get());
      }
    }
  });
  // Closes the sockets, which removes their files, while the interrupt guards are still in place.
  servers.clear();
  return failed ? kExitFailure : kExitOK;
}

}  // namespace

const Command kAgentCommand{"agent", "receive metrics and logs like the local agents and print them", kHelp,
                            RunAgent};

}  // namespace qarn::cli
