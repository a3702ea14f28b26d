#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qarn::platform {
namespace {

std::optional<IPBytes> fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPBytes out;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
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

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetInterface> out;
  // getifaddrs lists one entry per address (and one per link); entries of an
  // interface are grouped under the first place its name appears.
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface* iface = nullptr;
    for (auto& existing : out) {
      if (existing.name == it->ifa_name) {
        iface = &existing;
        break;
      }
    }
    if (iface == nullptr) {
      out.push_back(NetInterface{});
      iface = &out.back();
      iface->name = it->ifa_name;
    }
    iface->up = iface->up || (it->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    auto ip = fromSockaddr(it->ifa_addr);
    if (!ip) continue;
    InterfaceAddress addr;
    addr.ip = *ip;
    auto mask = fromSockaddr(it->ifa_netmask);
    if (mask && mask->size == ip->size) addr.netmask = *mask;
    iface->addrs.push_back(addr);
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(std::string("gethostname: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace qarn::platform
