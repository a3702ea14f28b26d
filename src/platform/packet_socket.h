// Packet sockets: connected datagram clients for a local agent (Unix
// datagram and sequenced-packet sockets, or UDP), and a small receiving
// server for the other end (tools and tests).
//
// Every client write carries a deadline, so a stalled agent can delay a
// sender by at most that long and never hang it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qarn::platform {

enum class PacketTransport {
  kUnixDatagram,   // local datagram socket bound to a path
  kUnixSeqPacket,  // local sequenced-packet socket (connection, message boundaries kept)
  kUdp,            // UDP to a numeric address "host:port"
};

// ParseUdpAddress checks "host:port" where host is a numeric IPv4 address, a
// bracketed numeric IPv6 address ("[::1]:9123") or "localhost" (127.0.0.1).
// Host names are refused ("cannot resolve host name NAME"): this program is
// linked statically and does no name resolution. Returns the canonical host
// text and the port.
struct UdpAddress {
  std::string host;  // numeric
  uint16_t port = 0;
  bool ipv6 = false;
};
Result<UdpAddress> ParseUdpAddress(std::string_view host_port);

// PacketConn is one connected client socket; move-only, closed on
// destruction. Errors carry lower-case causes, e.g.
// "dial unixgram /x.sock: no such file or directory" (kind kNotFound).
class PacketConn {
 public:
  PacketConn();
  ~PacketConn();
  PacketConn(PacketConn&&) noexcept;
  PacketConn& operator=(PacketConn&&) noexcept;
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Dial connects to `address` over `transport` (a path for the Unix kinds,
  // "host:port" for UDP). It never waits: a sequenced-packet listener whose
  // backlog is full fails at once instead of blocking the caller.
  static Result<PacketConn> Dial(PacketTransport transport, std::string_view address);

  // Write sends `data` as one datagram, waiting at most `deadline` for room
  // in the socket's buffer. Fails with "... i/o timeout" when it expires.
  Result<size_t> Write(ByteView data, std::chrono::milliseconds deadline);

  bool is_open() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// PacketServer receives datagrams: on a Unix datagram path, on a Unix
// sequenced-packet path (accepting any number of clients), or on UDP.
class PacketServer {
 public:
  PacketServer();
  ~PacketServer();
  PacketServer(PacketServer&&) noexcept;
  PacketServer& operator=(PacketServer&&) noexcept;
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  // Listen binds `address`. A Unix path that already exists as a socket is
  // replaced; any other existing file is an error. For UDP, port 0 picks a
  // free port (see LocalAddress).
  static Result<PacketServer> Listen(PacketTransport transport, std::string_view address);

  // Receive waits up to `timeout` for one datagram (at most 65 536 bytes are
  // kept). Returns no value when the time ran out.
  Result<std::optional<Bytes>> Receive(std::chrono::milliseconds timeout);

  // LocalAddress is the bound path, or "host:port" for UDP.
  std::string LocalAddress() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn::platform
