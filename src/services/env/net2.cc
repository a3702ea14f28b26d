/*
 * Keeps an ordered list of private networks and filters a host's interface addresses through it.
 * The PrivateRanges constructor fills the list once, and CollectPrivateIPs asks IsPrivateIP about
 * each address that passes the interface, netmask and loopback checks.
 */
#include "services/env/net2.h"

namespace qarn::env {
namespace {

bool isLoopback(const IPBytes& ip) {
  if (IsIPv4(ip)) return To4(ip).b[0] == 127;
  if (ip.size != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

}  // namespace

PrivateRanges::PrivateRanges(const DeploymentData& data) {
  // The result is dereferenced unchecked, so a text given to add must be a network ParseCIDR
  // accepts.
  auto add = [this](const char* text) { ranges_.push_back(*ParseCIDR(text)); };
  add("10.0.0.0/8");
  add("fc00::/7");
  // This range lies inside fc00::/7, so it adds an entry to ranges() without changing what
  // IsPrivateIP answers.
  add("fdbd::/16");
  if (data.operator_ipv6) ranges_.push_back(*data.operator_ipv6);
  add("172.16.0.0/12");
  add("192.168.0.0/16");
  if (data.operator_ipv4) ranges_.push_back(*data.operator_ipv4);
}

bool PrivateRanges::IsPrivateIP(const IPBytes& ip) const {
  for (const auto& net : ranges_) {
    if (Contains(net, ip)) return true;
  }
  return false;
}

std::vector<IPBytes> CollectPrivateIPs(const std::vector<platform::NetInterface>& ifaces,
                                       const PrivateRanges& ranges) {
  std::vector<IPBytes> out;
  for (const auto& iface : ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& addr : iface.addrs) {
      if (!addr.netmask || isLoopback(addr.ip)) continue;
      if (ranges.IsPrivateIP(addr.ip)) out.push_back(addr.ip);
    }
  }
  return out;
}

}  // namespace qarn::env
