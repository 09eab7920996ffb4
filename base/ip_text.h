#pragma once
// Text forms of IP addresses: strict parsing of dotted IPv4 and of IPv6
// (RFC 4291 section 2.2, with a trailing dotted IPv4 part), and the
// canonical IPv6 text of RFC 5952.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelmio::base {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

// Exactly four decimal parts of 0..255; leading zeros are refused, so that a
// text never means one address here and another (octal) one elsewhere.
std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text);

// Groups of one to four hex digits, at most one "::", and optionally a dotted
// IPv4 address in place of the last two groups. No zone, no brackets.
std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text);

std::string format_ipv4(const Ipv4Octets& ip);

// Lower-case hex without leading zeros; the longest run of two or more zero
// groups (the first of equal runs) becomes "::"; an IPv4-mapped address is
// written as ::ffff:a.b.c.d.
std::string format_ipv6(const Ipv6Octets& ip);

}  // namespace zelmio::base
