// Data-centre segment tables: address ranges, each naming the data centre
// (IDC) it belongs to, one table per address family.
//
// A table is built from segment lines ("CIDR IDC": a network, exactly one
// space, the name), merged so that no two ranges overlap (a more specific
// network wins where it lies inside a wider one) and swapped in whole, so a
// lookup always sees one complete table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/env/ip_address.h"

namespace qarn::env {

// Uint128 is an unsigned 128-bit number, the key of an IPv6 range.
struct Uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  auto operator<=>(const Uint128&) const = default;
  bool operator==(const Uint128&) const = default;
  Uint128 operator+(uint64_t d) const {
    Uint128 r{hi, lo + d};
    if (r.lo < lo) ++r.hi;
    return r;
  }
  Uint128 operator-(uint64_t d) const {
    Uint128 r{hi, lo - d};
    if (lo < d) --r.hi;
    return r;
  }
  Uint128 operator~() const { return Uint128{~hi, ~lo}; }
  static Uint128 Max() { return Uint128{~uint64_t{0}, ~uint64_t{0}}; }
};

template <typename K>
struct Segment {
  K start{};
  K end{};  // inclusive
  std::string idc;
  bool operator==(const Segment&) const = default;
};

using IPv4Segment = Segment<uint32_t>;
using IPv6Segment = Segment<Uint128>;

// Key conversions: the last four bytes (IPv4) or all sixteen (IPv6), big-endian.
uint32_t IPv4Key(const IPBytes& ip);
Uint128 IPv6Key(const IPBytes& ip);

// ParseIPv4Segments / ParseIPv6Segments read segment lines (separated by
// line feeds; text after the last one counts as a line too). A line is used
// when it splits at single spaces into exactly two fields whose first is a
// network of the table's family; the first line for a given network text
// wins. The name is kept as written (a carriage return included).
std::vector<IPv4Segment> ParseIPv4Segments(const std::vector<std::string_view>& files);
std::vector<IPv6Segment> ParseIPv6Segments(const std::vector<std::string_view>& files);

// MergeSegments sorts and flattens segments into non-overlapping ranges in
// ascending order, joining touching neighbours of the same data centre.
std::vector<IPv4Segment> MergeSegments(std::vector<IPv4Segment> segs);
std::vector<IPv6Segment> MergeSegments(std::vector<IPv6Segment> segs);

// Lookup finds the data centre of `key` in a merged table, "-" when none.
const std::string& Lookup(const std::vector<IPv4Segment>& table, uint32_t key);
const std::string& Lookup(const std::vector<IPv6Segment>& table, Uint128 key);

// SegmentTables holds the current table of each family. Replace swaps a
// whole table; Snapshot hands out the current one, which stays valid (and
// unchanged) for as long as the caller holds it.
class SegmentTables {
 public:
  using V4 = std::shared_ptr<const std::vector<IPv4Segment>>;
  using V6 = std::shared_ptr<const std::vector<IPv6Segment>>;

  SegmentTables();
  void ReplaceV4(std::vector<IPv4Segment> table);
  void ReplaceV6(std::vector<IPv6Segment> table);
  V4 SnapshotV4() const;
  V6 SnapshotV6() const;

  // LookupHost gives the data centre of an address text: texts with "."
  // use the IPv4 table, other texts with ":" the IPv6 table; "-" for a text
  // that is neither, does not parse, or lies in no range.
  std::string LookupHost(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  V4 v4_;
  V6 v6_;
};

}  // namespace qarn::env
