/*
 * Converts IPv4 and IPv6 addresses between text and octets in network order. The parsers are
 * strict: the whole text must be one address, and anything left over, such as a space, port or
 * zone, yields nullopt. The IPv6 side uses the IPv4 side for dotted endings, and parse_ipv6_text
 * accepts whatever format_ipv6 writes.
 */
#include "base/ip_text.h"

#include <vector>

namespace zelmio::base {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Ipv4Octets> parse_ipv4_text(std::string_view text) {
  Ipv4Octets out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Three digits at most keep value below 1000. A fourth digit is left unread and fails the next
    // dot check or the end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || value > 255) return std::nullopt;
    // A lone "0" passes but "01" does not, since some parsers read a leading zero as octal.
    if (len > 1 && text[start] == '0') return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Groups are stored from the left as they are read, and compress remembers where "::" stood. Once
// the text ends, the groups after that place move to the right end and zeros fill the gap.
std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;      // groups written so far
  int compress = -1;  // group index where "::" stands
  std::size_t pos = 0;

  if (text.starts_with("::")) {
    compress = 0;
    pos = 2;
    if (pos == text.size()) return Ipv6Octets{};
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }

  while (pos < text.size()) {
    // More text follows although all eight groups are taken.
    if (count == 8) return std::nullopt;
    std::size_t start = pos;
    unsigned value = 0;
    // A fifth digit stays unread and then fails the colon check, so "12345" is rejected.
    while (pos < text.size() && pos - start < 4 && hex_digit(text[pos]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit(text[pos]));
      ++pos;
    }
    if (pos < text.size() && text[pos] == '.') {
      // A trailing IPv4 part takes the room of two groups.
      if (count > 6) return std::nullopt;
      // The digits just read as hex are read again as decimal, from the start of this part. The
      // IPv4 parser must reach the end of the text, so nothing can follow the dotted part.
      auto v4 = parse_ipv4_text(text.substr(start));
      if (!v4) return std::nullopt;
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      pos = text.size();
      break;
    }
    // No digit where a group must start; this also rejects ":::".
    if (pos == start) return std::nullopt;
    groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // A second "::" would leave the lengths of the two gaps undetermined.
      if (compress >= 0) return std::nullopt;
      compress = count;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }

  if (compress >= 0) {
    if (count == 8) return std::nullopt;  // "::" must stand for at least one group
    int tail = count - compress;
    // For "1:2::3", count is 3, compress 2 and tail 1: the 3 moves from index 2 to 7, and indexes
    // 2 to 6 become zero. Copying starts with the last group because source and target can
    // overlap.
    for (int i = 0; i < tail; ++i) {
      groups[static_cast<std::size_t>(7 - i)] = groups[static_cast<std::size_t>(count - 1 - i)];
    }
    for (int i = compress; i < 8 - tail; ++i) groups[static_cast<std::size_t>(i)] = 0;
  } else if (count != 8) {
    return std::nullopt;
  }

  Ipv6Octets out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

std::string format_ipv4(const Ipv4Octets& ip) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

// Writes lower-case hex without leading zeros and shortens the longest run of zero groups to "::".
// Addresses that begin with ::ffff: get a dotted ending instead.
std::string format_ipv6(const Ipv6Octets& ip) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]);

  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + format_ipv4({ip[12], ip[13], ip[14], ip[15]});
  }

  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly greater, so the first of two equally long runs is the one shortened.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0" rather than "::".
  if (best_len < 2) best = -1;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no further separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = g[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      // Skips leading zeros but keeps inner ones, and always writes the last digit: 0x00a0 gives
      // "a0" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace zelmio::base
