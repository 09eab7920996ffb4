/*
 * Converts destinations between their text form, their wire form and the in-memory type, and
 * hashes them for use as container keys. Two decoders read the same wire layout: one walks a
 * cursor over a complete buffer, the other is called again with a longer buffer until the address
 * is whole, and keeps no state between calls. Text is tried as a strict socket address first and
 * as a name with a port second. A change to the layout must be made in the writer, the length
 * function and both decoders together.
 */
#include "core/common/address.h"

#include "base/byte_order.h"
#include "base/utf8.h"

namespace zelmio::core::common {

namespace {

// A port as integer parsing of the standard library reads it: one optional
// "+", then decimal digits (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view s) {
  // One sign at most is dropped: "++1" leaves "+1", whose "+" then fails the digit test.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop also prevents wrapping: v is at most 65535 before a step, so a step
    // reaches at most 655359.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Digits only, no sign: the port and the zone of a socket address text.
template <class T>
std::optional<T> parse_plain_number(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // The bracket must be followed by ":", so "[::1]" and "[::1]80" are refused before any number
    // is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // The zone must be cut off before the address itself is parsed. It has to be numeric: "%3"
    // gives scope 3, while an interface name such as "%eth0" refuses the whole text.
    if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      auto s = parse_plain_number<std::uint32_t>(inside.substr(pct + 1), 0xffffffffu);
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto ip = base::parse_ipv6_text(inside);
    auto port = parse_plain_number<std::uint16_t>(text.substr(close + 2), 65535);
    if (!ip || !port) return std::nullopt;
    return SocketAddrV6{*ip, *port, 0, scope};
  }
  // The first colon splits the text, so an IPv6 address without brackets fails: "::1:80" leaves
  // ":1:80" as the port, which is not all digits.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = base::parse_ipv4_text(text.substr(0, colon));
  auto port = parse_plain_number<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!ip || !port) return std::nullopt;
  return SocketAddrV4{*ip, *port};
}

std::uint16_t SocketAddr::port() const { return is_v4() ? v4()->port : v6()->port; }

std::string SocketAddr::to_string() const {
  if (const auto* a = v4()) return base::format_ipv4(a->ip) + ":" + std::to_string(a->port);
  const auto* a = v6();
  std::string out = "[" + base::format_ipv6(a->ip);
  // Scope 0 means no zone and is left out, so the text can be parsed back to the same scope.
  if (a->scope_id != 0) out += "%" + std::to_string(a->scope_id);
  return out + "]:" + std::to_string(a->port);
}

std::uint16_t Address::port() const {
  if (const auto* s = socket_addr()) return s->port();
  // With only two alternatives, a null socket_addr() means that a domain is held, so the pointer
  // needs no check.
  return domain()->port;
}

std::string Address::to_string() const {
  if (const auto* s = socket_addr()) return s->to_string();
  return domain()->name + ":" + std::to_string(domain()->port);
}

std::string AddressError::display() const {
  switch (kind_) {
    case Kind::DomainNotUtf8: return "address domain name must be UTF-8 encoding";
    case Kind::TypeNotSupported: return "address type not support ,type:" + std::to_string(type_);
    case Kind::ParseFailed: return "address parse from " + input_;
    case Kind::BufferTooShort: return "address parse from buffer occur error";
    case Kind::DomainLookupFailed: return "address domain lookup failed";
    case Kind::Io: return io_.display();
    case Kind::DomainTooLong:
      return "address domain name too long ,len:" + std::to_string(len_) + " (at most 255 bytes)";
  }
  return {};
}

// The sums are 1 + 4 + 2, 1 + 16 + 2, and type byte, length byte, name and two port bytes. The
// name limit is not tested here; write_address does that.
std::size_t address_encoded_len(const Address& addr) {
  if (const auto* s = addr.socket_addr()) return s->is_v4() ? 7 : 19;
  return addr.domain()->name.size() + 4;
}

std::expected<void, AddressError> write_address(const Address& addr, base::Bytes& out) {
  if (const auto* s = addr.socket_addr()) {
    if (const auto* a = s->v4()) {
      out.push_back(kAddrTypeIpv4);
      out.insert(out.end(), a->ip.begin(), a->ip.end());
      base::append_be16(out, a->port);
    } else {
      const auto* b = s->v6();
      out.push_back(kAddrTypeIpv6);
      out.insert(out.end(), b->ip.begin(), b->ip.end());
      base::append_be16(out, b->port);
    }
    return {};
  }
  const auto& d = *addr.domain();
  // This test must stay ahead of the first push_back: it keeps out unchanged on refusal and makes
  // sure that the length fits its single byte.
  if (d.name.size() > kMaxDomainLen) return std::unexpected(AddressError::domain_too_long(d.name.size()));
  out.push_back(kAddrTypeDomain);
  out.push_back(static_cast<std::uint8_t>(d.name.size()));
  out.insert(out.end(), d.name.begin(), d.name.end());
  base::append_be16(out, d.port);
  return {};
}

std::expected<Address, AddressError> read_address(ByteCursor& cur) {
  // Two bytes are the least that any branch needs, and the domain branch relies on this test when
  // it takes its length byte. It also means that a lone unknown type byte is reported as too
  // short, not as unsupported.
  if (cur.remaining() < 2) return std::unexpected(AddressError::buffer_too_short());
  std::uint8_t type = cur.take_u8();
  switch (type) {
    case kAddrTypeIpv4: {
      if (cur.remaining() < 6) return std::unexpected(AddressError::buffer_too_short());
      SocketAddrV4 a;
      auto ip = cur.take(4);
      std::copy(ip.begin(), ip.end(), a.ip.begin());
      a.port = cur.take_u16_be();
      return Address(a);
    }
    case kAddrTypeIpv6: {
      if (cur.remaining() < 18) return std::unexpected(AddressError::buffer_too_short());
      // Flow label and scope are not on the wire and keep their zero defaults.
      SocketAddrV6 a;
      auto ip = cur.take(16);
      std::copy(ip.begin(), ip.end(), a.ip.begin());
      a.port = cur.take_u16_be();
      return Address(a);
    }
    case kAddrTypeDomain: {
      std::size_t n = cur.take_u8();
      // A name cut short is reported like a name that is not UTF-8.
      if (cur.remaining() < n) return std::unexpected(AddressError::domain_not_utf8());
      auto name = base::as_text(cur.take(n));
      if (cur.remaining() < 2) return std::unexpected(AddressError::buffer_too_short());
      std::uint16_t port = cur.take_u16_be();
      // The name is judged only after the port has been taken, so 03 02 ff ff reports a short
      // buffer, and with two more bytes it reports the bad name.
      if (!base::is_valid_utf8(name)) return std::unexpected(AddressError::domain_not_utf8());
      return Address(DomainName{std::string(name), port});
    }
    default:
      return std::unexpected(AddressError::type_not_supported(type));
  }
}

DecodeResult<Address, base::IoError> decode_stream_address(base::ByteView buf) {
  // NeedMore carries the total length counted from the front of the buffer, not the number of
  // missing bytes. The caller must keep the earlier bytes and call again with all of them.
  if (buf.empty()) return NeedMore{1};
  switch (buf[0]) {
    case kAddrTypeIpv4: {
      if (buf.size() < 7) return NeedMore{7};
      SocketAddrV4 a;
      std::copy(buf.begin() + 1, buf.begin() + 5, a.ip.begin());
      a.port = base::load_be16(&buf[5]);
      return Decoded<Address>{Address(a), 7};
    }
    case kAddrTypeIpv6: {
      if (buf.size() < 19) return NeedMore{19};
      SocketAddrV6 a;
      std::copy(buf.begin() + 1, buf.begin() + 17, a.ip.begin());
      a.port = base::load_be16(&buf[17]);
      return Decoded<Address>{Address(a), 19};
    }
    case kAddrTypeDomain: {
      if (buf.size() < 2) return NeedMore{2};
      // For "example.com" the requests are 1, 2 and then 2 + 11 + 2 = 15 bytes. The port sits in
      // the last two bytes of that total.
      std::size_t total = 2 + std::size_t{buf[1]} + 2;
      if (buf.size() < total) return NeedMore{total};
      auto name = base::as_text(buf.subspan(2, buf[1]));
      if (!base::is_valid_utf8(name)) return base::IoError::other("address read error");
      return Decoded<Address>{Address(DomainName{std::string(name), base::load_be16(&buf[total - 2])}), total};
    }
    default:
      // An unknown type fails on its first byte, before more input is requested.
      return base::IoError::other("address typr not support");
  }
}

std::expected<Address, AddressError> parse_address(std::string_view text) {
  if (auto s = parse_socket_addr(text)) return Address(*s);
  std::size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::unexpected(AddressError::parse_failed(text));
  std::string_view rest = text.substr(c1 + 1);
  // Without a second colon find gives npos and the whole rest is the port; "example.com:80:extra"
  // gives "80".
  std::string_view port_text = rest.substr(0, rest.find(':'));
  auto port = parse_port_text(port_text);
  if (!port) return std::unexpected(AddressError::parse_failed(text));
  return Address(DomainName{std::string(text.substr(0, c1)), *port});
}

}  // namespace zelmio::core::common

namespace {

// The old seed enters both through the xor and through its shifts, so the order of the values
// matters. Unsigned overflow simply wraps.
std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

std::size_t hash_bytes(std::size_t seed, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) seed = mix(seed, p[i]);
  return seed;
}

}  // namespace

// The fields hashed are ones that the defaulted equality compares, so equal addresses hash alike.
// A field taken out of the comparison must leave the hash too. The starting seeds 4 and 6 set the
// two families apart.
std::size_t std::hash<zelmio::core::common::SocketAddr>::operator()(
    const zelmio::core::common::SocketAddr& a) const noexcept {
  if (const auto* v4 = a.v4()) return mix(hash_bytes(4, v4->ip.data(), 4), v4->port);
  const auto* v6 = a.v6();
  std::size_t h = hash_bytes(6, v6->ip.data(), 16);
  h = mix(h, v6->port);
  h = mix(h, v6->flowinfo);
  return mix(h, v6->scope_id);
}

std::size_t std::hash<zelmio::core::common::Address>::operator()(
    const zelmio::core::common::Address& a) const noexcept {
  if (const auto* s = a.socket_addr()) return std::hash<zelmio::core::common::SocketAddr>{}(*s);
  const auto* d = a.domain();
  // The name is hashed exactly as written, in line with the case-sensitive equality.
  return mix(std::hash<std::string>{}(d->name), d->port);
}
