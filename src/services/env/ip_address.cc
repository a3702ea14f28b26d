/*
 * Turns address and network text into bytes and back, and answers membership and class questions
 * about them. ParseIP picks the family by looking for a colon and hands the text to one of two
 * strict parsers. ParseCIDR builds on it and clears the host bits, which Contains relies on when
 * it compares masked bytes. The functions that print, classify or match an address first fold the
 * IPv4-mapped form to four bytes through IsIPv4 and To4, so both spellings get the same answer.
 */
#include "services/env/ip_address.h"

#include <algorithm>
#include <cstdint>

namespace qarn::env {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// parseIPv4Into reads exactly four dotted decimal numbers into out[0..3].
bool parseIPv4Into(std::string_view s, uint8_t* out) {
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    // Stopping at three digits keeps v at 999 or less. A fourth digit stays unread and then fails
    // the dot check or the final length check, so "1234.1.1.1" is refused.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || v > 255) return false;
    // A leading zero could be read as octal elsewhere: refuse it.
    if (len > 1 && s[start] == '0') return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == s.size();
}

// Fills buf from the left, notes in ellipsis where "::" stood, and at the end moves the groups
// after it to the tail. Working in buf means out is written only when the whole text is valid.
bool parseIPv6Into(std::string_view s, uint8_t* out) {
  uint8_t buf[16] = {};
  int n = 0;            // bytes filled
  int ellipsis = -1;    // byte index where "::" stands
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (n < 16) {
    // One group: up to four hex digits, or a dotted IPv4 tail.
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && hexValue(s[pos]) >= 0 && pos - start < 4) {
      v = v * 16 + static_cast<unsigned>(hexValue(s[pos]));
      ++pos;
    }
    // An empty group ends up here, as in ":1" or ":::".
    if (pos == start) return false;
    if (pos < s.size() && s[pos] == '.') {
      // The tail needs four bytes, so more than 12 filled would run past buf. The digits just read
      // as hexadecimal are dropped and the text is read again from start as decimal.
      if (n > 12) return false;
      if (!parseIPv4Into(s.substr(start), buf + n)) return false;
      n += 4;
      pos = s.size();
      break;
    }
    if (pos < s.size() && hexValue(s[pos]) >= 0) return false;  // five digits
    buf[n] = static_cast<uint8_t>(v >> 8);
    buf[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (pos == s.size()) break;
    if (s[pos] != ':') return false;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++pos;
      // A text may end in "::", as "fd00::" does; without this exit the loop would ask for one
      // more group.
      if (pos == s.size()) break;
    } else if (pos == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (pos != s.size()) return false;
  if (ellipsis < 0) {
    if (n != 16) return false;
  } else {
    // "::" stands for at least one zero group.
    if (n > 14) return false;
    // For "fd00::1", n is 4 and ellipsis is 2, so gap is 12: bytes 2 and 3 move to 14 and 15, and
    // bytes 2 to 13 become zero. The move runs from the back because source and target can
    // overlap.
    int gap = 16 - n;
    for (int i = n - 1; i >= ellipsis; --i) buf[i + gap] = buf[i];
    for (int i = ellipsis; i < ellipsis + gap; ++i) buf[i] = 0;
  }
  std::copy(buf, buf + 16, out);
  return true;
}

}  // namespace

void AppendHex16(std::string& out, unsigned v) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Leading zeros are skipped but inner ones kept, so 0x0d08 gives "d08"; the test for shift 0
    // lets zero itself print one digit.
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

std::optional<IPBytes> ParseIP(std::string_view text) {
  IPBytes ip;
  if (text.find(':') == std::string_view::npos) {
    if (!parseIPv4Into(text, ip.b.data())) return std::nullopt;
    ip.size = 4;
    return ip;
  }
  if (!parseIPv6Into(text, ip.b.data())) return std::nullopt;
  ip.size = 16;
  return ip;
}

bool IsIPv4(const IPBytes& ip) {
  if (ip.size == 4) return true;
  return ip.size == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, ip.b.begin());
}

// Takes the last four bytes of a 16-byte address without looking at the prefix, so callers must
// ask IsIPv4 first.
IPBytes To4(const IPBytes& ip) {
  if (ip.size == 4) return ip;
  IPBytes out;
  std::copy(ip.b.begin() + 12, ip.b.end(), out.b.begin());
  out.size = 4;
  return out;
}

std::string FormatIP(const IPBytes& ip) {
  if (ip.size != 4 && ip.size != 16) return "";
  if (IsIPv4(ip)) {
    IPBytes v4 = To4(ip);
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(v4.b[i]);
    }
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(ip.b[2 * i]) << 8 | ip.b[2 * i + 1];
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this lands on the group after the run. For fd00::1
      // the run starts at 1 with length 6, so i becomes 6 and then 7.
      i += best_len - 1;
      continue;
    }
    // The group right after "::" gets no colon of its own, since the "::" already ends in one.
    if (i > 0 && !(best >= 0 && i == best + best_len)) out += ':';
    AppendHex16(out, groups[i]);
  }
  return out;
}

bool IsGlobalUnicast(const IPBytes& ip) {
  if (ip.size != 4 && ip.size != 16) return false;
  if (IsIPv4(ip)) {
    IPBytes v4 = To4(ip);
    const auto& b = v4.b;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
    if (b[0] == 127) return false;                                        // loopback
    if (b[0] == 169 && b[1] == 254) return false;                         // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;                         // multicast
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  const auto& b = ip.b;
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
  if (zero) return false;
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  if (loopback) return false;
  // The mask keeps the top two bits of the second byte, so fe80 to febf all match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

std::optional<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->size * 8) return std::nullopt;
  CIDR net;
  net.network = *ip;
  net.bits = bits;
  for (int i = 0; i < ip->size; ++i) {
    int keep = std::min(8, std::max(0, bits - 8 * i));
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    net.network.b[i] &= mask;
  }
  return net;
}

bool Contains(const CIDR& net, const IPBytes& ip) {
  if (ip.size != 4 && ip.size != 16) return false;
  IPBytes x = IsIPv4(ip) ? To4(ip) : ip;
  IPBytes network = net.network;
  int bits = net.bits;
  // A network written as an IPv4-mapped IPv6 address is the IPv4 network it
  // maps to.
  if (network.size == 16 && IsIPv4(network) && bits >= 96) {
    network = To4(network);
    bits -= 96;
  }
  if (x.size != network.size) return false;
  for (int i = 0; i < x.size; ++i) {
    int keep = std::min(8, std::max(0, bits - 8 * i));
    uint8_t mask = keep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    // Only the address is masked, so the network must come with its host bits already cleared, as
    // ParseCIDR leaves them.
    if ((x.b[i] & mask) != network.b[i]) return false;
  }
  return true;
}

}  // namespace qarn::env
