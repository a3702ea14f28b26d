// Socket addresses, shared by the POSIX and Windows sockets code: both
// systems lay out sockaddr_in and sockaddr_in6 alike and offer the same
// numeric conversions, so each conversion is written once here. Only
// platform sources include this header.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/net_interfaces.h"

namespace qarn::platform {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

// InetAddress is an IPv4 or IPv6 socket address with its length.
struct InetAddress {
  sockaddr_storage ss{};
  SockLen len = 0;
};

// UdpSockaddr converts "host:port" (see ParseUdpAddress) to a socket address.
// A host that is not a numeric IPv4 address is refused as "cannot resolve
// host name HOST"; a bracketed host that is not numeric IPv6 as "invalid udp
// address ADDRESS".
Result<InetAddress> UdpSockaddr(std::string_view address);

// SockaddrText is "host:port" for an IPv4 address and "[host]:port" for an
// IPv6 one: the form UdpSockaddr reads.
std::string SockaddrText(const sockaddr_storage& sa);

// FromSockaddr is the address of an IPv4 or IPv6 socket address; nothing for
// a null pointer or another family.
std::optional<IPBytes> FromSockaddr(const sockaddr* sa);

}  // namespace qarn::platform
