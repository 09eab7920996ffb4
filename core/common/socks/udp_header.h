#pragma once
// The SOCKS5 UDP datagram header (RFC 1928 section 7), as sans-I/O codecs:
// the UDP relay reads it from client datagrams and writes it on replies, and
// the SOCKS5 line writes and reads it on datagrams it carries.

#include <cstdint>
#include <expected>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "core/common/address.h"

namespace zelmio::core::common::socks {

using common::Address;
using common::AddressError;

// Header: 00 00, FRAG 00, address. A datagram is the header and the payload.
[[nodiscard]] std::expected<void, AddressError> socks5_write_udp_header(const Address& addr, base::Bytes& out);
[[nodiscard]] std::expected<base::Bytes, AddressError> socks5_encode_udp_datagram(const Address& addr, base::ByteView payload);
// The relay's reply to a client: as above, but an IPv4-mapped IPv6 source
// (::ffff:a.b.c.d) is written as the IPv4 address a.b.c.d.
[[nodiscard]] std::expected<base::Bytes, AddressError> socks5_encode_udp_to_client(const Address& source, base::ByteView payload);

struct Socks5UdpHeader {
  Address address;
  std::uint8_t frag;
  std::size_t header_len;  // the payload starts here
};
// Reads RSV (not checked), FRAG and the address from a whole datagram.
// Errors: "early eof" (kind UnexpectedEof) when it ends inside the header,
// "address typr not support", "address read error".
[[nodiscard]] std::expected<Socks5UdpHeader, base::IoError> socks5_read_udp_header(base::ByteView datagram);

struct Socks5UdpRequest {
  Address target;
  base::ByteView payload;  // points into the datagram
};
// A client datagram as the relay takes it: nothing for a malformed header and
// for a fragment (FRAG not 0), which is dropped since fragments are not
// reassembled.
std::optional<Socks5UdpRequest> socks5_accept_udp_datagram(base::ByteView datagram);

}  // namespace zelmio::core::common::socks
