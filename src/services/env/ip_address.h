// IP addresses and CIDR networks in text form: parsing and formatting with
// the rules the host files and environment variables are written in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net_interfaces.h"

namespace qarn::env {

using IPBytes = platform::IPBytes;

// ParseIP reads a dotted IPv4 address (four decimal numbers 0-255 without
// leading zeros; 4 bytes) or an IPv6 address (16 bytes; "::" and a dotted
// tail allowed, no zone). Anything else gives nothing.
std::optional<IPBytes> ParseIP(std::string_view text);

// IsIPv4 is true for 4-byte addresses and IPv4-mapped IPv6 addresses
// (ten zero bytes, two 0xff bytes, then the IPv4 address).
bool IsIPv4(const IPBytes& ip);
// To4 returns the 4-byte form of an address IsIPv4 accepts.
IPBytes To4(const IPBytes& ip);

// FormatIP writes IPv4 (and IPv4-mapped) addresses dotted, IPv6 addresses in
// the canonical compressed lower-case form ("fd00::1"); "" for an empty one.
std::string FormatIP(const IPBytes& ip);

// AppendHex16 appends the 16-bit group `v` as IPv6 text writes one: lower-case
// hexadecimal without leading zeros ("0", "db8", "ffff").
void AppendHex16(std::string& out, unsigned v);

// IsGlobalUnicast: not unspecified, loopback, link-local, multicast or the
// IPv4 broadcast address.
bool IsGlobalUnicast(const IPBytes& ip);

// CIDR is a network: its address with the host bits cleared, and the prefix
// length. The family is the family of the address text (a dotted address
// makes an IPv4 network, with a 4-byte address).
struct CIDR {
  IPBytes network;
  int bits = 0;
  bool operator==(const CIDR& o) const = default;
};

// ParseCIDR reads "address/prefix" with a decimal prefix no longer than the
// address family allows.
std::optional<CIDR> ParseCIDR(std::string_view text);

// Contains tells whether `ip` lies in `net`. IPv4-mapped addresses belong to
// IPv4 networks only; a network written in mapped form is an IPv4 network.
bool Contains(const CIDR& net, const IPBytes& ip);

}  // namespace qarn::env
