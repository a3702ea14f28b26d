// qarn agent: stand in for the local metrics agent and show what arrives.
#include <charconv>
#include <chrono>
#include <string>

#include "cli/args.h"
#include "cli/command.h"
#include "cli/output.h"
#include "common/bytes.h"
#include "metrics/agent_packet.h"
#include "metrics_codec/decoder.h"
#include "metrics_codec/flat_message.h"
#include "platform/packet_socket.h"

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn agent [--count N] [--timeout SECONDS] ADDRESS

Listens where the metrics agent would and prints every sample it receives
as one JSON line on standard output, e.g.

  {"type":"counter","name":"svc.req","value":6,"timestamp":null,"tags":{"a":"1"}}

ADDRESS is chosen the way a worker's sender chooses its transport:
  /path/..._seqpacket.sock  a Unix sequenced-packet socket (any number of clients)
  /any/other/path           a Unix datagram socket
  HOST:PORT                 UDP on a numeric address ("localhost" is 127.0.0.1;
                            port 0 picks a free port)
Workers probe /opt/tmp/sock/metric_sdk1_seqpacket.sock,
/opt/tmp/sock/metric.sock and /tmp/metric.sock (in that order), so e.g.
`qarn agent /tmp/metric.sock` receives what a worker on this host sends.
The metrics SDK writes codec messages (versions 3 and 4) to
/opt/tmp/sock/metric_seqpacket.sock; a packet that starts with the codec's
magic number is decoded as such a message and printed as one JSON line per
measurement, e.g.

  {"type":0,"name":"svc.qps","timestamp":1700000000,"tags":{"a":"1"},"value":1}

An existing socket file at the path is replaced and removed on exit.

The listening address is printed to standard error ("listening on ...").
Packets that are neither metrics records nor codec messages are reported
on standard error and skipped.

Options:
  --count N          stop after N samples (codec messages: N measurements)
  --timeout SECONDS  stop after this long (decimal seconds)

Exit status: 0 stopped by --count or --timeout, 2 usage error or the
address cannot be bound.
)";

// Hands back the exit status so that RunAgent can report a problem and leave in one return
// statement.
int Usage(std::string_view problem) {
  PrintError("agent: " + std::string(problem) + " (see: qarn help agent)");
  return kExitFailure;
}

// Anything that does not begin with a slash, the empty string included, is taken as UDP. Only the
// ending of a path matters: /tmp/a_seqpacket.sock gives a sequenced-packet socket,
// /tmp/metric.sock a datagram one.
platform::PacketTransport TransportFor(std::string_view addr) {
  if (addr.empty() || addr.front() != '/') return platform::PacketTransport::kUdp;
  constexpr std::string_view kSeq = "seqpacket.sock";
  // The length test comes first because for a shorter path the subtraction would wrap around and
  // substr would throw.
  if (addr.size() >= kSeq.size() && addr.substr(addr.size() - kSeq.size()) == kSeq) {
    return platform::PacketTransport::kUnixSeqPacket;
  }
  return platform::PacketTransport::kUnixDatagram;
}

// Codec messages begin with the codec's magic number; the first-generation
// client's MessagePack records never do (they begin with an array header).
bool IsCodecMessage(ByteView packet) {
  // The size test guards the eight-byte load, so a shorter packet goes to the other decoder
  // instead of being read past its end.
  return packet.size() >= 8 && LoadU64Le(packet.data()) == metrics_codec::kMessageMagic;
}

int RunAgent(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"count", "timeout"}, {"help"});
  if (!args) return Usage(args.error().message);
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (args->positional().size() != 1) return Usage("expected exactly one ADDRESS");
  const std::string& address = args->positional()[0];

  uint64_t limit = 0;  // 0: no limit
  if (auto c = args->Last("count")) {
    auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), limit);
    // The end check refuses trailing text such as "5x", where parsing stops at the x. Zero is
    // refused because the loop below reads it as no limit.
    if (ec != std::errc() || end != c->data() + c->size() || limit == 0) {
      return Usage("--count needs a positive whole number");
    }
  }
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> until;
  if (auto t = args->Last("timeout")) {
    double secs = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), secs);
    // Written as !(secs > 0) so that a parsed "nan" fails too. The upper bound refuses "inf" and
    // keeps the conversion to clock ticks in range: 1e7 seconds is 1e16 nanoseconds, which fits in
    // 64 bits.
    if (ec != std::errc() || end != t->data() + t->size() || !(secs > 0) || secs > 1e7) {
      return Usage("--timeout needs a positive number of seconds");
    }
    // The deadline is fixed before the socket opens, so time spent binding counts against it.
    until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  }

  auto server = platform::PacketServer::Listen(TransportFor(address), address);
  if (!server) {
    PrintError("agent: " + server.error().message);
    return kExitFailure;
  }
  // With port 0 this line is how the user learns which port was picked. It goes to standard error
  // so that standard output carries only the JSON lines.
  StderrLine("listening on " + server->LocalAddress());

  uint64_t seen = 0;
  for (;;) {
    auto wait = std::chrono::milliseconds(1000);
    if (until) {
      // The deadline is checked before every receive, so steady traffic cannot hold it off. With
      // 250 ms left the wait shrinks to 250 ms; a remainder under one millisecond truncates to
      // zero and ends the run.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) return kExitOK;
      wait = std::min(wait, left);
    }
    auto got = server->Receive(wait);
    if (!got) {
      PrintError("agent: " + got.error().message);
      return kExitFailure;
    }
    // A result without a packet is not an error; going round again checks the deadline.
    if (!got->has_value()) continue;
    const Bytes& packet = **got;
    if (IsCodecMessage(packet)) {
      auto message = metrics_codec::decoded::DecodeMessage(packet);
      // A packet that does not decode is reported and does not count towards the limit, whereas a
      // failed receive above ends the run.
      if (!message) {
        PrintError("agent: invalid codec message: " + message.error().message);
        continue;
      }
      for (const auto& line : metrics_codec::decoded::RenderJsonLines(*message)) {
        Print(line + "\n");
        // Counts printed lines, not packets: with --count 2, a message of three measurements
        // prints two and the third is dropped. Without a limit the first test fails and seen stays
        // 0.
        if (limit != 0 && ++seen >= limit) return kExitOK;
      }
      continue;
    }
    auto samples = metrics::DecodeAgentPacket(packet);
    if (!samples) {
      PrintError("agent: " + samples.error().message);
      continue;
    }
    for (const auto& s : *samples) {
      Print(metrics::SampleJson(s) + "\n");
      if (limit != 0 && ++seen >= limit) return kExitOK;
    }
  }
}

}  // namespace

// The command list shows the summary, "qarn help agent" prints kHelp, and RunAgent gets the
// arguments after the command name.
const Command kAgentCommand{"agent", "receive metrics like the local agent and print them", kHelp, RunAgent};

}  // namespace qarn::cli
