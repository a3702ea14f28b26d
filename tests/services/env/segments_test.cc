#include "services/env/segments.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qarn::env {
namespace {

uint32_t V4(const char* text) { return IPv4Key(*ParseIP(text)); }
Uint128 V6(const char* text) { return IPv6Key(*ParseIP(text)); }

std::vector<IPv4Segment> V4Table(std::string_view text) { return MergeSegments(ParseIPv4Segments({text})); }
std::vector<IPv6Segment> V6Table(std::string_view text) { return MergeSegments(ParseIPv6Segments({text})); }

TEST(SegmentTable, NestedNetworkSplitsTheWiderOne) {
  auto table = V4Table("10.0.0.0/8 a\n10.1.0.0/16 b\n");
  const std::vector<IPv4Segment> want = {
      {V4("10.0.0.0"), V4("10.0.255.255"), "a"},
      {V4("10.1.0.0"), V4("10.1.255.255"), "b"},
      {V4("10.2.0.0"), V4("10.255.255.255"), "a"},
  };
  EXPECT_EQ(table, want);
  EXPECT_EQ(Lookup(table, V4("10.1.2.3")), "b");
  EXPECT_EQ(Lookup(table, V4("10.9.0.1")), "a");
}

TEST(SegmentTable, LookupAtRangeEdges) {
  // Three levels of nesting, a range that starts at the very first and one
  // that ends at the very last address, and a gap.
  auto table = V4Table(
      "10.0.0.0/8 a\n10.1.0.0/16 b\n10.1.2.0/24 c\n0.0.0.0/8 zero\n255.255.255.0/24 top\n192.168.0.0/16 home\n");
  struct Case {
    const char* ip;
    const char* idc;
  };
  const Case cases[] = {
      {"0.0.0.0", "zero"},           {"0.255.255.255", "zero"},      {"1.0.0.0", "-"},
      {"9.255.255.255", "-"},        {"10.0.0.0", "a"},              {"10.0.255.255", "a"},
      {"10.1.0.0", "b"},             {"10.1.1.255", "b"},            {"10.1.2.0", "c"},
      {"10.1.2.255", "c"},           {"10.1.3.0", "b"},              {"10.1.255.255", "b"},
      {"10.2.0.0", "a"},             {"10.255.255.255", "a"},        {"11.0.0.0", "-"},
      {"192.167.255.255", "-"},      {"192.168.0.0", "home"},        {"192.168.255.255", "home"},
      {"192.169.0.0", "-"},          {"255.255.254.255", "-"},       {"255.255.255.0", "top"},
      {"255.255.255.255", "top"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lookup(table, V4(c.ip)), c.idc) << c.ip;
  // The table is sorted and has no overlaps.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].end, table[i].start);
}

TEST(SegmentTable, JoinsTouchingNeighboursOfOneDataCentreOnly) {
  auto same = V4Table("10.0.0.0/24 a\n10.0.1.0/24 a\n");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], (IPv4Segment{V4("10.0.0.0"), V4("10.0.1.255"), "a"}));

  auto different = V4Table("10.0.0.0/24 a\n10.0.1.0/24 b\n");
  EXPECT_EQ(different.size(), 2u);

  // Not touching: a gap of one /24 between them.
  auto gap = V4Table("10.0.0.0/24 a\n10.0.2.0/24 a\n");
  EXPECT_EQ(gap.size(), 2u);

  // The split pieces of a wider network rejoin when the inner one has the
  // same name.
  auto rejoined = V4Table("10.0.0.0/8 a\n10.1.0.0/16 a\n");
  ASSERT_EQ(rejoined.size(), 1u);
  EXPECT_EQ(rejoined[0], (IPv4Segment{V4("10.0.0.0"), V4("10.255.255.255"), "a"}));
}

TEST(SegmentTable, WholeAddressSpaceAndSharedStarts) {
  // A /0 spans the whole space; a network sharing its start wins on its part.
  auto table = V4Table("0.0.0.0/0 all\n0.0.0.0/8 low\n255.0.0.0/8 high\n");
  const std::vector<IPv4Segment> want = {
      {0, V4("0.255.255.255"), "low"},
      {V4("1.0.0.0"), V4("254.255.255.255"), "all"},
      {V4("255.0.0.0"), V4("255.255.255.255"), "high"},
  };
  EXPECT_EQ(table, want);

  auto v6 = V6Table("::/0 all\nfdbd::/16 dc1\n");
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[2].end, Uint128::Max());
  EXPECT_EQ(Lookup(v6, V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")), "all");
  EXPECT_EQ(Lookup(v6, V6("fdbd:ffff:ffff:ffff:ffff:ffff:ffff:ffff")), "dc1");
  EXPECT_EQ(Lookup(v6, V6("fdbe::")), "all");
}

TEST(SegmentTable, IPv6RangesCrossTheWordBoundary) {
  auto table = V6Table("fdbd:1::/32 a\nfdbd:1:0:0:8000::/65 b\n");
  EXPECT_EQ(Lookup(table, V6("fdbd:1::7fff:ffff:ffff:ffff")), "a");
  EXPECT_EQ(Lookup(table, V6("fdbd:1::8000:0:0:0")), "b");
  EXPECT_EQ(Lookup(table, V6("fdbd:1::ffff:ffff:ffff:ffff")), "b");
  EXPECT_EQ(Lookup(table, V6("fdbd:1:0:1::")), "a");
  EXPECT_EQ(Lookup(table, V6("fdbd:1:ffff:ffff:ffff:ffff:ffff:ffff")), "a");
  EXPECT_EQ(Lookup(table, V6("fdbd:2::")), "-");
  EXPECT_EQ(Lookup(table, V6("fdbd:0:ffff:ffff:ffff:ffff:ffff:ffff")), "-");
}

TEST(SegmentLines, OnlyWellFormedLinesCount) {
  auto segs = ParseIPv4Segments({
      "10.0.0.0/8 first\n"
      "10.0.0.0/8 second\n"        // same network text again: the first wins
      "10.0.0.0/08 third\n"         // different text, same network: a new line
      "11.0.0.0/8  double\n"       // two spaces
      "12.0.0.0/8 a b\n"           // three fields
      "13.0.0.0/8\n"               // one field
      "14.0.0.0 plain\n"           // not a network
      "fdbd::/16 v6\n"             // the other family
      "15.0.0.0/8 crlf\r\n"        // the name keeps its carriage return
      "\n"
      "16.0.0.0/8 last",           // no final line feed
  });
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].idc, "first");
  EXPECT_EQ(segs[1].idc, "third");
  EXPECT_EQ(segs[2].idc, "crlf\r");
  EXPECT_EQ(segs[3].idc, "last");

  // Lines of both files count, the first file's first.
  auto two = ParseIPv4Segments({"10.0.0.0/8 a", "10.0.0.0/8 b\n10.1.0.0/16 c\n"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].idc, "a");
  EXPECT_EQ(two[1].idc, "c");

  auto v6 = ParseIPv6Segments({"10.0.0.0/8 v4\n::ffff:10.0.0.0/104 mapped\nfdbd::/16 x\n"});
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].idc, "mapped");
  EXPECT_EQ(v6[1].idc, "x");
  EXPECT_EQ(v6[1].end, V6("fdbd:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(SegmentTables, LookupHostPicksTheTableByText) {
  SegmentTables tables;
  EXPECT_EQ(tables.LookupHost("10.1.2.3"), "-");  // empty tables
  tables.ReplaceV4(V4Table("10.0.0.0/8 a\n10.1.0.0/16 b\n"));
  tables.ReplaceV6(V6Table("fdbd::/16 six\n"));
  struct Case {
    const char* text;
    const char* idc;
  };
  const Case cases[] = {
      {"10.1.2.3", "b"},
      {"10.9.0.1", "a"},
      {"11.0.0.1", "-"},
      {"::ffff:10.1.0.1", "b"},  // dotted text: the IPv4 table, last four bytes
      {"fdbd::1", "six"},
      {"fdbe::1", "-"},
      {"localhost", "-"},
      {"10.1.2", "-"},
      {"fdbd::1::2", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(tables.LookupHost(c.text), c.idc) << c.text;

  tables.ReplaceV4({});  // an empty load replaces the table too
  EXPECT_EQ(tables.LookupHost("10.1.2.3"), "-");
  EXPECT_EQ(tables.LookupHost("fdbd::1"), "six");
}

TEST(SegmentTables, LookupsSeeWholeTablesWhileTheyAreReplaced) {
  SegmentTables tables;
  auto a = V4Table("10.0.0.0/8 a\n10.1.0.0/16 a1\n");
  auto b = V4Table("10.0.0.0/8 b\n10.1.0.0/16 b1\n");
  tables.ReplaceV4(a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) tables.ReplaceV4(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    auto snap = tables.SnapshotV4();
    const std::string& outer = Lookup(*snap, V4("10.2.0.0"));
    const std::string& inner = Lookup(*snap, V4("10.1.0.0"));
    if (inner != outer + "1") ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace qarn::env
