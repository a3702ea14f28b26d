// What the POSIX and Windows packet sockets share: the network names and the
// form of their errors ("dial unixgram /x.sock: REASON"). Only the packet
// socket sources include this header.
#pragma once

#include <string_view>

#include "common/error.h"
#include "platform/os_error.h"
#include "platform/packet_socket.h"

namespace qarn::platform {

// NetName is the transport's network name in errors: "unixgram",
// "unixpacket" or "udp".
const char* NetName(PacketTransport t);

// OpError is "op net addr: reason" for the system's error `code`.
Error OpError(std::string_view op, PacketTransport t, std::string_view addr, OsCode code);

// TimeoutError is "write net addr: i/o timeout", for a write whose deadline
// passed.
Error TimeoutError(PacketTransport t, std::string_view addr);

}  // namespace qarn::platform
