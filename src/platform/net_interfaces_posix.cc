/*
 * Walks the getifaddrs list once, copying names, flags and IP addresses into a list with one
 * element per interface, and reads the host name through gethostname.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <climits>

#include "platform/os_error.h"
#include "platform/socket_address.h"

namespace qarn::platform {

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Fail(OsError("getifaddrs", LastOsCode()));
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
      // This pointer into the vector stays valid for the pass, as the next push_back can come only
      // with the next entry.
      iface = &out.back();
      iface->name = it->ifa_name;
    }
    iface->up = iface->up || (it->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    auto ip = FromSockaddr(it->ifa_addr);
    // An entry without an IP address, such as a link-layer one, has already registered its
    // interface and flags by now.
    if (!ip) continue;
    InterfaceAddress addr;
    addr.ip = *ip;
    auto mask = FromSockaddr(it->ifa_netmask);
    if (mask && mask->size == ip->size) addr.netmask = *mask;
    iface->addrs.push_back(addr);
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::string> HostName() {
  // gethostname may leave a truncated name unterminated; the last zeroed byte, which it is not
  // told about, ends the string.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(OsError("gethostname", LastOsCode()));
  return std::string(buf);
}

}  // namespace qarn::platform
