/*
 * Exercises packet clients and servers over real sockets: address parsing, message exchange, error
 * texts and time-outs. A server is bound first and the client then dials what LocalAddress
 * returns, because a UDP server asked for port 0 gets its real port from the system. Unix socket
 * paths lie in a TempDir of each test's own, so tests cannot meet on a path. On Windows the Unix
 * packet kinds are skipped or expected to fail, and IPv6 rows are passed over where the address
 * cannot be bound.
 */
#include "platform/packet_socket.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace qarn::platform {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TempDir;

TEST(UdpAddressTest, AcceptsNumericAndLocalhostOnly) {
  // The refused rows each break one rule: an empty port, a port one above the 16-bit maximum of
  // 65535, characters after the digits, an IPv6 address without brackets, no port at all, and an
  // empty host.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:9123", true, "127.0.0.1", 9123},
      {"localhost:1", true, "127.0.0.1", 1},
      {"[::1]:65535", true, "::1", 65535},
      {"10.0.0.5:", false, "", 0},
      {"10.0.0.5:65536", false, "", 0},
      {"10.0.0.5:12x", false, "", 0},
      {"::1:9123", false, "", 0},
      {"nohost", false, "", 0},
      {":9123", false, "", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseUdpAddress(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    // A wrong accept or refusal is already reported above; this guard keeps the comparisons from
    // reading a value that is not there.
    if (a && c.ok) {
      EXPECT_EQ(a->host, c.host) << c.in;
      EXPECT_EQ(a->port, c.port) << c.in;
    }
  }
}

TEST(PacketConnTest, HostNameIsRefusedWithoutResolving) {
  auto c = PacketConn::Dial(PacketTransport::kUdp, "metrics.example:9123");
  ASSERT_FALSE(c);
  // The message carries the host part alone, with the port cut off.
  EXPECT_NE(c.error().message.find("cannot resolve host name metrics.example"), std::string::npos)
      << c.error().message;
}

#ifdef _WIN32
// Windows has stream Unix sockets only: the datagram and sequenced-packet
// kinds fail at once, so a sender finds no agent and sends nothing.
TEST(PacketConnTest, UnixPacketKindsAreNotSupported) {
  TempDir dir;
  for (auto t : {PacketTransport::kUnixDatagram, PacketTransport::kUnixSeqPacket}) {
    auto c = PacketConn::Dial(t, dir.File("agent.sock"));
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("socket type not supported"), std::string::npos) << c.error().message;
    EXPECT_FALSE(PacketServer::Listen(t, dir.File("agent.sock")));
  }
}
#else
TEST(PacketConnTest, MissingPathIsNotFound) {
  TempDir dir;
  // Dial itself must fail, not the first Write, so a client learns at once that nobody has bound
  // the path.
  for (auto t : {PacketTransport::kUnixDatagram, PacketTransport::kUnixSeqPacket}) {
    auto c = PacketConn::Dial(t, dir.File("absent.sock"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::kNotFound);
    EXPECT_NE(c.error().message.find("no such file"), std::string::npos) << c.error().message;
  }
}
#endif

TEST(PacketConnTest, DatagramsKeepTheirBoundariesOnEveryTransport) {
  TempDir dir;
  struct Case {
    PacketTransport t;
    std::string addr;
  } cases[] = {
      {PacketTransport::kUnixDatagram, dir.File("dgram.sock")},
      {PacketTransport::kUnixSeqPacket, dir.File("x_seqpacket.sock")},
      {PacketTransport::kUdp, "127.0.0.1:0"},
      {PacketTransport::kUdp, "[::1]:0"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.t != PacketTransport::kUdp) continue;
#endif
    auto server = PacketServer::Listen(c.t, c.addr);
    if (!server && c.addr.front() == '[') continue;  // no IPv6 loopback here
    ASSERT_TRUE(server) << server.error().message;
    auto conn = PacketConn::Dial(c.t, server->LocalAddress());
    ASSERT_TRUE(conn) << conn.error().message;
    // 30000 bytes stay under the 65507-byte limit of a UDP datagram over IPv4, yet differ so much
    // from the short neighbours that a merged or cut message would show.
    Bytes big(30000, 0xAB);
    // All three are sent before any is received, so they queue up in the socket and must come out
    // one per Receive, in the order sent.
    for (ByteView msg : {AsBytes("first"), ByteView(big), AsBytes("x")}) {
      auto n = conn->Write(msg, 1000ms);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, msg.size());
    }
    for (ByteView want : {AsBytes("first"), ByteView(big), AsBytes("x")}) {
      auto got = server->Receive(5000ms);
      ASSERT_TRUE(got && got->has_value()) << server->LocalAddress();
      EXPECT_EQ(**got, Bytes(want.begin(), want.end())) << server->LocalAddress();
    }
    // With the queue drained, running out of time counts as success without a message: the outer
    // result holds, the inner one is empty.
    auto none = server->Receive(10ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
}

// Every error names the operation, the transport's network and the address
// as given, then the reason: the same words on every system.
TEST(PacketConnTest, ErrorsNameOperationTransportAndAddress) {
  TempDir dir;
  const std::string absent = dir.File("absent.sock");
#ifdef _WIN32
  const std::string unix_reason = "socket type not supported";
#else
  const std::string unix_reason = "no such file or directory";
#endif
  struct Case {
    bool listen;
    PacketTransport t;
    std::string addr;
    std::string want;
  } cases[] = {
      {false, PacketTransport::kUdp, "metrics.example:9123",
       "dial udp metrics.example:9123: cannot resolve host name metrics.example"},
      {false, PacketTransport::kUdp, "9123", "dial udp 9123: invalid udp address 9123"},
      {true, PacketTransport::kUdp, "[::zz]:1", "listen udp [::zz]:1: invalid udp address [::zz]:1"},
      {true, PacketTransport::kUdp, "256.1.1.1:1", "listen udp 256.1.1.1:1: cannot resolve host name 256.1.1.1"},
      {false, PacketTransport::kUnixDatagram, absent, "dial unixgram " + absent + ": " + unix_reason},
      {false, PacketTransport::kUnixSeqPacket, absent, "dial unixpacket " + absent + ": " + unix_reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Each row has to be a failing case, since error() is taken without looking for success first.
    Error e = c.listen ? PacketServer::Listen(c.t, c.addr).error() : PacketConn::Dial(c.t, c.addr).error();
    EXPECT_EQ(e.message, c.want);
  }
}

// A UDP server reports the address it was given a port on as "host:port"
// (IPv6 in brackets), a form a client can dial.
TEST(PacketServerTest, LocalAddressOfUdpIsHostAndPort) {
  for (std::string addr : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    auto server = PacketServer::Listen(PacketTransport::kUdp, addr);
    if (!server && addr.front() == '[') continue;  // no IPv6 loopback here
    ASSERT_TRUE(server) << server.error().message;
    const std::string local = server->LocalAddress();
    const std::string host = addr.front() == '[' ? "[::1]:" : "127.0.0.1:";
    ASSERT_EQ(local.substr(0, host.size()), host) << local;
    auto port = ParseUdpAddress(local);
    ASSERT_TRUE(port) << local;
    // Port 0 would only echo the request; a client needs the port the system assigned.
    EXPECT_NE(port->port, 0) << local;
  }
}

#ifndef _WIN32
TEST(PacketConnTest, WriteToAStalledReceiverTimesOut) {
  TempDir dir;
  auto server = PacketServer::Listen(PacketTransport::kUnixDatagram, dir.File("full.sock"));
  ASSERT_TRUE(server);
  auto conn = PacketConn::Dial(PacketTransport::kUnixDatagram, server->LocalAddress());
  ASSERT_TRUE(conn);
  Bytes chunk(4096, 1);
  Result<size_t> r;
  // Nobody calls Receive, so the 4096-byte chunks pile up until a Write waits out its 20 ms. The
  // loop ends at that first failure; the bound of 100000 chunks, about 400 MB, keeps it finite if
  // writes go on succeeding.
  for (int i = 0; i < 100000 && (r = conn->Write(chunk, 20ms)); i++) {
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("i/o timeout"), std::string::npos) << r.error().message;
}

TEST(PacketServerTest, RefusesToReplaceAFileThatIsNotASocket) {
  TempDir dir;
  std::string path = dir.File("plain");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(PacketServer::Listen(PacketTransport::kUnixDatagram, path));
}
#endif

}  // namespace
}  // namespace qarn::platform
