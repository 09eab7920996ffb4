#pragma once
// The engine's one destination type: an IP socket address or a domain name
// with a port, with its SOCKS5 wire form (type byte, address, big-endian
// port), which every protocol of the engine that carries an address uses.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/basic_endpoint.hpp>

#include "base/asio_error.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/ip_text.h"
#include "core/common/decode.h"

namespace zelmio::core::common {

struct SocketAddrV4 {
  base::Ipv4Octets ip{};  // network order
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
};

struct SocketAddrV6 {
  base::Ipv6Octets ip{};  // network order
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  bool operator==(const SocketAddrV6&) const = default;
};

struct SocketAddr {
  std::variant<SocketAddrV4, SocketAddrV6> v;

  SocketAddr(SocketAddrV4 a) : v(a) {}
  SocketAddr(SocketAddrV6 a) : v(a) {}

  bool is_v4() const { return v.index() == 0; }
  const SocketAddrV4* v4() const { return std::get_if<SocketAddrV4>(&v); }
  const SocketAddrV6* v6() const { return std::get_if<SocketAddrV6>(&v); }
  std::uint16_t port() const;
  // "10.0.0.1:80", "[2001:db8::1]:443", "[fe80::1%3]:53".
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

struct DomainName {
  std::string name;  // UTF-8, not checked for syntax; may be empty
  std::uint16_t port = 0;
  bool operator==(const DomainName&) const = default;
};

class Address {
 public:
  Address(SocketAddr a) : v_(a) {}
  Address(SocketAddrV4 a) : v_(SocketAddr(a)) {}
  Address(SocketAddrV6 a) : v_(SocketAddr(a)) {}
  Address(DomainName d) : v_(std::move(d)) {}

  bool is_socket_addr() const { return v_.index() == 0; }
  bool is_domain() const { return v_.index() == 1; }
  const SocketAddr* socket_addr() const { return std::get_if<SocketAddr>(&v_); }
  const DomainName* domain() const { return std::get_if<DomainName>(&v_); }
  const std::variant<SocketAddr, DomainName>& value() const { return v_; }

  std::uint16_t port() const;
  // The display form that error texts use: a socket address as
  // SocketAddr::to_string, a domain as "name:port".
  std::string to_string() const;

  bool operator==(const Address&) const = default;

 private:
  std::variant<SocketAddr, DomainName> v_;
};

class AddressError {
 public:
  enum class Kind : std::uint8_t {
    DomainNotUtf8,
    TypeNotSupported,
    ParseFailed,
    BufferTooShort,
    DomainLookupFailed,
    Io,
    DomainTooLong,  // a name of more than 255 bytes cannot be encoded
  };

  static AddressError domain_not_utf8() { return AddressError(Kind::DomainNotUtf8); }
  static AddressError type_not_supported(std::uint8_t type) {
    AddressError e(Kind::TypeNotSupported);
    e.type_ = type;
    return e;
  }
  static AddressError parse_failed(std::string_view input) {
    AddressError e(Kind::ParseFailed);
    e.input_ = input;
    return e;
  }
  static AddressError buffer_too_short() { return AddressError(Kind::BufferTooShort); }
  static AddressError domain_lookup_failed() { return AddressError(Kind::DomainLookupFailed); }
  static AddressError io(base::IoError err) {
    AddressError e(Kind::Io);
    e.io_ = std::move(err);
    return e;
  }
  static AddressError domain_too_long(std::size_t len) {
    AddressError e(Kind::DomainTooLong);
    e.len_ = len;
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint8_t type_byte() const { return type_; }
  const std::string& input() const { return input_; }
  const base::IoError& io_error() const { return io_; }

  // "address type not support ,type:2", "address parse from x", ...
  std::string display() const;

  bool operator==(const AddressError&) const = default;

 private:
  explicit AddressError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint8_t type_ = 0;
  std::size_t len_ = 0;
  std::string input_;
  base::IoError io_;
};

inline constexpr std::uint8_t kAddrTypeIpv4 = 1;
inline constexpr std::uint8_t kAddrTypeDomain = 3;
inline constexpr std::uint8_t kAddrTypeIpv6 = 4;
inline constexpr std::size_t kMaxDomainLen = 255;

// 7 for IPv4, 19 for IPv6, name length + 4 for a domain.
std::size_t address_encoded_len(const Address& addr);

// Appends the wire form. A domain name longer than 255 bytes is refused with
// DomainTooLong and nothing is appended.
[[nodiscard]] std::expected<void, AddressError> write_address(const Address& addr, base::Bytes& out);

// Decodes one address from an in-memory buffer (a received datagram, say);
// on success the cursor stands just behind the port. On failure the cursor
// is left wherever the failing step stopped.
[[nodiscard]] std::expected<Address, AddressError> read_address(ByteCursor& cursor);

// The stream form of the decoder: reads one address from the front of the
// bytes a stream has delivered, asking for exactly as many bytes as the
// encoding needs (type byte; then the rest of an IPv4 or IPv6 address, or
// the length byte and then name and port). Errors are I/O errors of kind
// Other: "address typr not support" for an unknown type byte, "address read
// error" for a name that is not UTF-8.
DecodeResult<Address, base::IoError> decode_stream_address(base::ByteView buffered);

// A socket address written as "1.2.3.4:80" or "[::1]:80" (a numeric zone
// inside the brackets allowed); nothing for any other text.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Parses "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80" as socket addresses and
// anything else of the form host ":" port as a domain name (the first two
// ":"-separated pieces; the port may carry one leading "+").
[[nodiscard]] std::expected<Address, AddressError> parse_address(std::string_view text);

// Conversions to and from the socket layer's endpoints (the flow label is
// not carried by them and reads back as 0).
template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddr& a) {
  if (const auto* v4 = a.v4()) {
    return {boost::asio::ip::address_v4(v4->ip), v4->port};
  }
  const auto* v6 = a.v6();
  return {boost::asio::ip::address_v6(v6->ip, v6->scope_id), v6->port};
}

template <class Protocol>
SocketAddr socket_addr_from_endpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  auto ip = ep.address();
  if (ip.is_v4()) return SocketAddrV4{ip.to_v4().to_bytes(), ep.port()};
  auto v6 = ip.to_v6();
  return SocketAddrV6{v6.to_bytes(), ep.port(), 0, static_cast<std::uint32_t>(v6.scope_id())};
}

// The local address of an Asio socket or acceptor.
template <class Socket>
[[nodiscard]] base::Result<SocketAddr> local_socket_addr(const Socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.local_endpoint(ec);
  if (ec) return std::unexpected(base::io_error(ec));
  return socket_addr_from_endpoint(ep);
}

}  // namespace zelmio::core::common

template <>
struct std::hash<zelmio::core::common::SocketAddr> {
  std::size_t operator()(const zelmio::core::common::SocketAddr& a) const noexcept;
};
template <>
struct std::hash<zelmio::core::common::Address> {
  std::size_t operator()(const zelmio::core::common::Address& a) const noexcept;
};
