#include "platform/packet_socket.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace qarn::platform {
namespace {

using namespace std::chrono_literals;
using qarn::testing::TempDir;

TEST(UdpAddressTest, AcceptsNumericAndLocalhostOnly) {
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
    if (a && c.ok) {
      EXPECT_EQ(a->host, c.host) << c.in;
      EXPECT_EQ(a->port, c.port) << c.in;
    }
  }
}

TEST(PacketConnTest, HostNameIsRefusedWithoutResolving) {
  auto c = PacketConn::Dial(PacketTransport::kUdp, "metrics.example:9123");
  ASSERT_FALSE(c);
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
    Bytes big(30000, 0xAB);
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
    auto none = server->Receive(10ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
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
