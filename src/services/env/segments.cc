/*
 * Turns lines of networks and data-centre names into range tables and looks addresses up in them.
 * Data runs from the parse functions through MergeSegments into SegmentTables, which stores what
 * it is given, so the caller must merge first: the binary search needs sorted ranges that do not
 * overlap. Both families share the same templates and differ in the key type. One mutex guards the
 * two table pointers, and searches run on a snapshot outside the lock.
 */
#include "services/env/segments.h"

#include <algorithm>
#include <unordered_set>

namespace qarn::env {
namespace {

const std::string kUnknown = "-";

// forEachLine calls f on every line of `text`, split at line feeds.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      f(text.substr(pos));
      return;
    }
    f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// splitPair splits at single spaces and accepts exactly two fields.
bool splitPair(std::string_view line, std::string_view& net, std::string_view& idc) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  // A second space anywhere refuses the line, even one at its end.
  if (line.find(' ', sp + 1) != std::string_view::npos) return false;
  net = line.substr(0, sp);
  idc = line.substr(sp + 1);
  return true;
}

template <typename K, typename MakeRange>
std::vector<Segment<K>> parseSegments(const std::vector<std::string_view>& files, MakeRange make) {
  std::vector<Segment<K>> out;
  std::unordered_set<std::string_view> seen;
  for (std::string_view file : files) {
    forEachLine(file, [&](std::string_view line) {
      std::string_view net, idc;
      if (!splitPair(line, net, idc)) return;
      if (seen.count(net) != 0) return;
      auto cidr = ParseCIDR(net);
      if (!cidr) return;
      Segment<K> seg;
      // A network of the other family has no place in this table.
      if (!make(*cidr, seg)) return;
      seg.idc = std::string(idc);
      seen.insert(net);
      out.push_back(std::move(seg));
    });
  }
  return out;
}

template <typename K>
K maxKey() {
  if constexpr (std::is_same_v<K, uint32_t>) {
    return ~uint32_t{0};
  } else {
    return Uint128::Max();
  }
}

template <typename K>
std::vector<Segment<K>> merge(std::vector<Segment<K>> segs) {
  if (segs.empty()) return {};
  // On equal starts the wider range comes first, so that the narrower one cuts into it afterwards.
  // The stable sort keeps input order for identical ranges.
  std::stable_sort(segs.begin(), segs.end(), [](const Segment<K>& a, const Segment<K>& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  // Pass 1: each later segment is cut into the one it overlaps; it wins over
  // the part it covers and the earlier one keeps what is left on each side.
  std::vector<Segment<K>> r;
  r.push_back(segs[0]);
  size_t c = 0;
  size_t i = 1;
  // r[c] is the range that s is compared with. Starts only ascend, so c never has to go back.
  // Cutting 20-29 B into 10-99 A leaves 10-19 A, 20-29 B, 30-99 A, and c then points at the first
  // piece.
  while (i < segs.size()) {
    const Segment<K>& s = segs[i];
    Segment<K> l = r[c];
    if (l.end < s.start) {
      ++c;
      if (c == r.size()) {
        r.push_back(s);
        ++i;
      }
      continue;
    }
    std::vector<Segment<K>> pieces;
    if (l.start != s.start) {
      // l.start < s.start here, so s.start - 1 cannot wrap.
      pieces.push_back(Segment<K>{l.start, s.start - 1, l.idc});
    }
    pieces.push_back(s);
    if (s.end < l.end) {
      // s.end is below l.end here, so adding one cannot wrap.
      l.start = s.end + 1;
      pieces.push_back(std::move(l));
    }
    r.erase(r.begin() + static_cast<std::ptrdiff_t>(c));
    r.insert(r.begin() + static_cast<std::ptrdiff_t>(c), pieces.begin(), pieces.end());
    ++i;
  }
  // Pass 2: join touching neighbours of one data centre.
  std::vector<Segment<K>> out;
  out.push_back(std::move(r[0]));
  for (size_t k = 1; k < r.size(); ++k) {
    Segment<K>& p = out.back();
    if (r[k].idc == p.idc && p.end != maxKey<K>() && p.end + 1 == r[k].start) {
      p.end = r[k].end;
    } else {
      out.push_back(std::move(r[k]));
    }
  }
  return out;
}

template <typename K>
const std::string& lookup(const std::vector<Segment<K>>& table, K key) {
  // In a merged table the ends ascend too, so the first range that does not end before key is the
  // only one that can hold it; the start check then rejects a key in a gap. The returned reference
  // may point into the table, which must outlive it.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Segment<K>& s, const K& k) { return s.end < k; });
  if (it != table.end() && it->start <= key) return it->idc;
  return kUnknown;
}

Uint128 bytesToU128(const uint8_t* b) {
  Uint128 v;
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | b[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | b[i];
  return v;
}

}  // namespace

uint32_t IPv4Key(const IPBytes& ip) {
  // The offset is 0 for a 4-byte address and 12 for a 16-byte one; size must be at least 4.
  const uint8_t* p = ip.b.data() + (ip.size - 4);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

Uint128 IPv6Key(const IPBytes& ip) { return bytesToU128(ip.b.data()); }

std::vector<IPv4Segment> ParseIPv4Segments(const std::vector<std::string_view>& files) {
  return parseSegments<uint32_t>(files, [](const CIDR& net, IPv4Segment& seg) {
    if (net.network.size != 4) return false;
    uint32_t mask = net.bits == 0 ? 0 : ~uint32_t{0} << (32 - net.bits);
    seg.start = IPv4Key(net.network);
    seg.end = seg.start + ~mask;
    return true;
  });
}

std::vector<IPv6Segment> ParseIPv6Segments(const std::vector<std::string_view>& files) {
  return parseSegments<Uint128>(files, [](const CIDR& net, IPv6Segment& seg) {
    if (net.network.size != 16) return false;
    seg.start = IPv6Key(net.network);
    Uint128 host;  // the bitwise complement of the mask
    int hostBits = 128 - net.bits;
    if (hostBits >= 64) {
      host.lo = ~uint64_t{0};
      // A /32 has 96 host bits: lo is all ones and hi gets its low 32 bits set. 128 host bits need
      // their own case because a shift by 64 is undefined.
      host.hi = hostBits == 128 ? ~uint64_t{0} : (uint64_t{1} << (hostBits - 64)) - 1;
    } else {
      host.lo = hostBits == 0 ? 0 : (uint64_t{1} << hostBits) - 1;
    }
    // The network address has no host bits, so adding is an or.
    seg.end = Uint128{seg.start.hi | host.hi, seg.start.lo | host.lo};
    return true;
  });
}

std::vector<IPv4Segment> MergeSegments(std::vector<IPv4Segment> segs) { return merge(std::move(segs)); }
std::vector<IPv6Segment> MergeSegments(std::vector<IPv6Segment> segs) { return merge(std::move(segs)); }

const std::string& Lookup(const std::vector<IPv4Segment>& table, uint32_t key) { return lookup(table, key); }
const std::string& Lookup(const std::vector<IPv6Segment>& table, Uint128 key) { return lookup(table, key); }

SegmentTables::SegmentTables()
    : v4_(std::make_shared<const std::vector<IPv4Segment>>()),
      v6_(std::make_shared<const std::vector<IPv6Segment>>()) {}

void SegmentTables::ReplaceV4(std::vector<IPv4Segment> table) {
  // The new table is built before the lock is taken. After the swap, next holds the old one and is
  // destroyed after the lock, so freeing a large table does not hold up readers.
  auto next = std::make_shared<const std::vector<IPv4Segment>>(std::move(table));
  std::lock_guard lock(mu_);
  v4_.swap(next);
}

void SegmentTables::ReplaceV6(std::vector<IPv6Segment> table) {
  auto next = std::make_shared<const std::vector<IPv6Segment>>(std::move(table));
  std::lock_guard lock(mu_);
  v6_.swap(next);
}

SegmentTables::V4 SegmentTables::SnapshotV4() const {
  std::lock_guard lock(mu_);
  return v4_;
}

SegmentTables::V6 SegmentTables::SnapshotV6() const {
  std::lock_guard lock(mu_);
  return v6_;
}

std::string SegmentTables::LookupHost(std::string_view text) const {
  auto ip = ParseIP(text);
  if (text.find('.') != std::string_view::npos) {
    if (!ip || (ip->size != 4 && ip->size != 16)) return kUnknown;
    // The temporary snapshot lives until the name has been copied into the result, so a concurrent
    // replace cannot free the table too early.
    return lookup(*SnapshotV4(), IPv4Key(*ip));
  }
  if (text.find(':') != std::string_view::npos) {
    if (!ip || ip->size != 16) return kUnknown;
    return lookup(*SnapshotV6(), IPv6Key(*ip));
  }
  return kUnknown;
}

}  // namespace qarn::env
