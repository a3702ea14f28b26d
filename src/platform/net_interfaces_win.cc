/*
 * Builds the interface list from GetAdaptersAddresses and reads the host name with
 * GetComputerNameExW. The adapter nodes and the strings they point to live in one heap buffer, so
 * ListInterfaces converts them to its own types before that buffer goes. Windows reports a prefix
 * length rather than a mask, which MaskOf expands. winsock2.h has to precede windows.h, which may
 * otherwise pull in the older, clashing Winsock header.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <memory>

#include "platform/net_interfaces.h"
#include "platform/os_error.h"
#include "platform/socket_address.h"
#include "platform/wide_win.h"

namespace qarn::platform {
namespace {

// MaskOf is the network mask of a prefix length.
IPBytes MaskOf(unsigned prefix, uint8_t size) {
  IPBytes m;
  m.size = size;
  for (unsigned i = 0; i < size && prefix > 0; ++i) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    // Shifting 0xFF00 right by the bit count leaves the leading ones in the low byte: a /20 gives
    // FF, FF, F0 and a zero byte, or 255.255.240.0.
    m.b[i] = static_cast<uint8_t>(0xFF00u >> bits);
    prefix -= bits;
  }
  return m;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG len = 16 * 1024;
  std::unique_ptr<unsigned char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call: retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new unsigned char[len]);
    // On overflow the call stores the size it needs in len, which the next pass allocates.
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &len);
  }
  std::vector<NetInterface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return Fail(OsError("getadaptersaddresses", rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a != nullptr; a = a->Next) {
    NetInterface iface;
    iface.name = a->FriendlyName != nullptr ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName);
    iface.up = a->OperStatus == IfOperStatusUp;
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      auto ip = FromSockaddr(u->Address.lpSockaddr);
      if (!ip) continue;
      InterfaceAddress addr;
      addr.ip = *ip;
      // A prefix longer than the address, over 32 for IPv4 or 128 for IPv6, leaves the mask
      // absent.
      if (u->OnLinkPrefixLength <= ip->size * 8u) addr.netmask = MaskOf(u->OnLinkPrefixLength, ip->size);
      iface.addrs.push_back(addr);
    }
    out.push_back(std::move(iface));
  }
  return out;
}

Result<std::string> HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
    return Fail(OsError("gethostname", LastOsCode()));
  }
  // On success n is the length without the terminating NUL.
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace qarn::platform
