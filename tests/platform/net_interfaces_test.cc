/*
 * Runs the interface listing and the host name lookup against the machine itself, so the checks
 * hold for whatever interfaces it has and rely on the IPv4 loopback alone.
 */
#include "platform/net_interfaces.h"

#include <set>

#include <gtest/gtest.h>

namespace qarn::platform {
namespace {

TEST(ListInterfaces, ListsEachInterfaceOnceWithWellFormedAddresses) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message;
  std::set<std::string> names;
  bool loopback_seen = false;
  for (const auto& iface : *ifaces) {
    // insert reports false for a name already in the set, so an interface split over two entries
    // fails here.
    EXPECT_TRUE(names.insert(iface.name).second) << iface.name;
    for (const auto& a : iface.addrs) {
      EXPECT_TRUE(a.ip.size == 4 || a.ip.size == 16);
      if (a.netmask) {
        EXPECT_EQ(a.netmask->size, a.ip.size);
      }
      const uint8_t v4_loopback[4] = {127, 0, 0, 1};
      if (a.ip.size == 4 && std::equal(v4_loopback, v4_loopback + 4, a.ip.b.begin())) {
        EXPECT_TRUE(iface.loopback) << iface.name;
        EXPECT_TRUE(iface.up);
        loopback_seen = true;
      }
    }
  }
  // Every test machine has a loopback interface up with 127.0.0.1.
  EXPECT_TRUE(loopback_seen);
}

TEST(HostName, IsNotEmpty) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace qarn::platform
