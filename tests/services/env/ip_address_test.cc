/*
 * Tests the address helpers: text to address and back, text with a prefix to a network, membership
 * of an address in a network, and the global unicast check. Parsed values are mostly compared
 * through FormatIP, so a mistake in either direction shows up as a text mismatch. IPv4-mapped
 * addresses recur because they have two faces: they parse to 16 bytes, yet print dotted and match
 * as IPv4.
 */
#include "services/env/ip_address.h"

#include <gtest/gtest.h>

namespace qarn::env {
namespace {

TEST(ParseIP, AcceptsAddressesAndFormatsThemCanonically) {
  struct Case {
    const char* text;
    int size;
    const char* formatted;
  };
  const Case cases[] = {
      {"10.1.2.3", 4, "10.1.2.3"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"fdbd:1:2:3::9", 16, "fdbd:1:2:3::9"},
      {"FDBD:0001:0002:0000:0000:0000:0000:0009", 16, "fdbd:1:2::9"},
      {"1:0:0:2:0:0:0:3", 16, "1:0:0:2::3"},  // the longer zero run is compressed
      {"1:0:0:2:0:0:3:4", 16, "1::2:0:0:3:4"},  // of equal runs, the first
      {"1:2:3:4:5:6:0:8", 16, "1:2:3:4:5:6:0:8"},  // a single zero group stays
      {"1:2:3:4:5:6:7::", 16, "1:2:3:4:5:6:7:0"},
      {"::ffff:10.1.2.3", 16, "10.1.2.3"},  // IPv4-mapped prints dotted
      {"64:ff9b::192.0.2.33", 16, "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->size, c.size) << c.text;
    EXPECT_EQ(FormatIP(*ip), c.formatted) << c.text;
  }
}

TEST(ParseIP, RefusesMalformedText) {
  // Leading zeros in an octet and zone suffixes are refused. So is a "::" that has no group left
  // to stand for, as after eight full groups. A dotted tail counts as two groups, so seven groups
  // before it make nine.
  for (const char* text : {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                           "1.2.3.-4", "a.b.c.d", ":", ":::", "1:2", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7:8::", "::1:", "fe80::1%eth0", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4",
                           "g::1", "1.2.3.4/8"}) {
    EXPECT_FALSE(ParseIP(text)) << text;
  }
}

TEST(ParseCIDR, ClearsHostBitsAndChecksThePrefix) {
  struct Case {
    const char* text;
    const char* network;  // nullptr: refused
    int bits;
  };
  // The prefix may end inside an octet or group: /12 keeps the top four bits of the second octet,
  // turning 255 into 240, and /17 keeps one bit of the second group, turning ffff into 8000.
  // "0008" is refused although its value would be in range.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0", 8},
      {"10.1.2.3/32", "10.1.2.3", 32},
      {"10.1.2.3/0", "0.0.0.0", 0},
      {"10.255.255.255/12", "10.240.0.0", 12},
      {"fdbd:1:2:3::9/40", "fdbd:1::", 40},
      {"fdbd:ffff::/17", "fdbd:8000::", 17},
      {"::/0", "::", 0},
      {"::1/128", "::1", 128},
      {"10.0.0.0/33", nullptr, 0},
      {"::/129", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},
      {"10.0.0.0", nullptr, 0},
      {"10.0.0.0/8/8", nullptr, 0},
      {"10.0.0.0/-1", nullptr, 0},
      {"10.0.0.0/0008", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.text);
    if (c.network == nullptr) {
      EXPECT_FALSE(net) << c.text;
      // Refused rows must stop here, as there is no network to read and no expected text to
      // compare.
      continue;
    }
    ASSERT_TRUE(net) << c.text;
    EXPECT_EQ(FormatIP(net->network), c.network) << c.text;
    EXPECT_EQ(net->bits, c.bits) << c.text;
  }
}

TEST(Contains, MatchesByFamilyAndPrefix) {
  // A /12 leaves four bits of the second octet free, so the range runs from 172.16 to 172.31, and
  // the checks sit on both edges.
  auto v4 = *ParseCIDR("172.16.0.0/12");
  auto v6 = *ParseCIDR("fc00::/7");
  EXPECT_TRUE(Contains(v4, *ParseIP("172.16.0.0")));
  EXPECT_TRUE(Contains(v4, *ParseIP("172.31.255.255")));
  EXPECT_FALSE(Contains(v4, *ParseIP("172.32.0.0")));
  EXPECT_FALSE(Contains(v4, *ParseIP("172.15.255.255")));
  EXPECT_TRUE(Contains(v4, *ParseIP("::ffff:172.20.1.1")));  // mapped counts as IPv4
  EXPECT_TRUE(Contains(v6, *ParseIP("fdbd::1")));
  EXPECT_TRUE(Contains(v6, *ParseIP("fc00::")));
  EXPECT_FALSE(Contains(v6, *ParseIP("fe00::")));
  EXPECT_FALSE(Contains(v6, *ParseIP("10.0.0.1")));
  // Even the widest IPv6 network does not hold a mapped address, because the families must agree
  // first.
  EXPECT_FALSE(Contains(*ParseCIDR("::/0"), *ParseIP("::ffff:10.0.0.1")));
  // A network written in mapped form is the IPv4 network.
  EXPECT_TRUE(Contains(*ParseCIDR("::ffff:10.0.0.0/104"), *ParseIP("10.1.2.3")));
  EXPECT_FALSE(Contains(*ParseCIDR("::ffff:10.0.0.0/104"), *ParseIP("11.1.2.3")));
}

TEST(IsGlobalUnicast, ExcludesSpecialAddresses) {
  // Private ranges count as global unicast here, so a true result does not mean an address is
  // public.
  for (const char* text : {"10.0.0.1", "8.8.8.8", "fdbd::1", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsGlobalUnicast(*ParseIP(text))) << text;
  }
  for (const char* text : {"0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.1", "255.255.255.255", "::", "::1",
                           "fe80::1", "ff02::1"}) {
    EXPECT_FALSE(IsGlobalUnicast(*ParseIP(text))) << text;
  }
}

}  // namespace
}  // namespace qarn::env
