// Network interfaces and the host name, for the deployment-environment
// library that works out where the process runs. Addresses are plain byte
// arrays so that callers never see a socket type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qarn::platform {

// IPBytes is an IPv4 address (size 4) or an IPv6 address (size 16).
struct IPBytes {
  std::array<uint8_t, 16> b{};
  uint8_t size = 0;

  bool operator==(const IPBytes& o) const = default;
};

struct InterfaceAddress {
  IPBytes ip;
  // The network mask of the address, same size as `ip`; absent when the
  // system reports none.
  std::optional<IPBytes> netmask;
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // The interface's IPv4 and IPv6 addresses in the order the system lists them.
  std::vector<InterfaceAddress> addrs;
};

// ListInterfaces returns every network interface in the system's order, each
// once, with its addresses.
Result<std::vector<NetInterface>> ListInterfaces();

// HostName returns the system's host name.
Result<std::string> HostName();

}  // namespace qarn::platform
