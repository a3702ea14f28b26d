/*
 * Builds the error texts the packet sockets share and takes a UDP address apart. ParseUdpAddress
 * separates host from port, by brackets or at the last colon, and then checks the port in full.
 * The host is only split off here, not verified as a numeric address.
 */
#include <charconv>

#include "platform/packet_socket.h"
#include "platform/packet_socket_internal.h"

namespace qarn::platform {

const char* NetName(PacketTransport t) {
  switch (t) {
    case PacketTransport::kUnixDatagram: return "unixgram";
    case PacketTransport::kUnixSeqPacket: return "unixpacket";
    case PacketTransport::kUdp: return "udp";
  }
  return "?";
}

Error OpError(std::string_view op, PacketTransport t, std::string_view addr, OsCode code) {
  return OsError(std::string(op) + " " + NetName(t) + " " + std::string(addr), code);
}

Error TimeoutError(PacketTransport t, std::string_view addr) {
  return Error("write " + std::string(NetName(t)) + " " + std::string(addr) + ": i/o timeout");
}

Result<UdpAddress> ParseUdpAddress(std::string_view host_port) {
  auto bad = [&] { return Fail("invalid udp address " + std::string(host_port)); };
  UdpAddress out;
  std::string_view host, port;
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    // A colon must follow the bracket directly: "[::1]:9123" has its ] at index 4, so the host is
    // the 3 characters from index 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= host_port.size() || host_port[close + 1] != ':') return bad();
    host = host_port.substr(1, close - 1);
    port = host_port.substr(close + 2);
    out.ipv6 = true;
  } else {
    // Splitting at the last colon turns "::1:9123" into host "::1", which the colon test below
    // refuses.
    size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits: "80x" stops early, "70000" is out of range, and 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad();
  out.port = static_cast<uint16_t>(value);
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) return bad();
  out.host = std::string(host);
  return out;  // the numeric form is checked where it is converted
}

}  // namespace qarn::platform
