/*
 * Converts between textual UDP addresses, socket structures and raw IP bytes. UdpSockaddr and
 * SockaddrText are the two text directions, while FromSockaddr keeps just the address bytes and
 * drops the port. Ports change between host and network order here; address bytes stay in network
 * order.
 */
#include "platform/socket_address.h"

#include <cstring>

#include "platform/packet_socket.h"

namespace qarn::platform {

Result<InetAddress> UdpSockaddr(std::string_view address) {
  auto parsed = ParseUdpAddress(address);
  if (!parsed) return Fail(parsed.error());
  InetAddress out;
  if (!parsed->ipv6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(parsed->port);
    // inet_pton takes numeric text only and does no lookup, so a name such as localhost fails
    // here.
    if (::inet_pton(AF_INET, parsed->host.c_str(), &sin->sin_addr) != 1) {
      return Fail("cannot resolve host name " + parsed->host);
    }
    out.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(parsed->port);
    if (::inet_pton(AF_INET6, parsed->host.c_str(), &sin6->sin6_addr) != 1) {
      return Fail("invalid udp address " + std::string(address));
    }
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

std::string SockaddrText(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (sa.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof(text));
    // Brackets keep the port's colon apart from those in the host, as in [::1]:8080.
    out.assign("[").append(text).append("]:").append(std::to_string(ntohs(s6->sin6_port)));
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
    out.assign(text).append(":").append(std::to_string(ntohs(s4->sin_port)));
  }
  return out;
}

std::optional<IPBytes> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPBytes out;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    // A copy needs no sockaddr_in alignment from sa, but the caller's buffer must hold the whole
    // structure.
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(out.b.data(), &in.sin_addr, 4);
    out.size = 4;
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(out.b.data(), &in6.sin6_addr, 16);
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

}  // namespace qarn::platform
