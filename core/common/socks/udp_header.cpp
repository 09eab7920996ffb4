/*
 * Writes and reads the header in front of each SOCKS5 UDP payload. Both encoders end in
 * socks5_write_udp_header, the one for clients after unmapping its source address, and the relay's
 * accept function filters what socks5_read_udp_header has parsed. No state is kept between
 * datagrams.
 */
#include "core/common/socks/udp_header.h"

#include <algorithm>
#include <iterator>

namespace zelmio::core::common::socks {

std::expected<void, AddressError> socks5_write_udp_header(const Address& addr, base::Bytes& out) {
  // Checked before the first push_back, so out is unchanged when the name is too long.
  if (const auto* d = addr.domain(); d && d->name.size() > common::kMaxDomainLen) {
    return std::unexpected(AddressError::domain_too_long(d->name.size()));
  }
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  return common::write_address(addr, out);
}

std::expected<base::Bytes, AddressError> socks5_encode_udp_datagram(const Address& addr, base::ByteView payload) {
  base::Bytes out;
  out.reserve(3 + common::address_encoded_len(addr) + payload.size());
  if (auto w = socks5_write_udp_header(addr, out); !w) return std::unexpected(w.error());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::expected<base::Bytes, AddressError> socks5_encode_udp_to_client(const Address& source, base::ByteView payload) {
  if (const auto* s = source.socket_addr()) {
    if (const auto* v6 = s->v6()) {
      static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6->ip.begin())) {
        common::SocketAddrV4 v4{{v6->ip[12], v6->ip[13], v6->ip[14], v6->ip[15]}, v6->port};
        return socks5_encode_udp_datagram(Address(v4), payload);
      }
    }
  }
  return socks5_encode_udp_datagram(source, payload);
}

std::expected<Socks5UdpHeader, base::IoError> socks5_read_udp_header(base::ByteView datagram) {
  auto early_eof = [] { return std::unexpected(base::IoError(base::IoErrorKind::UnexpectedEof, "early eof")); };
  if (datagram.size() < 3) return early_eof();
  auto addr = common::decode_stream_address(datagram.subspan(3));
  // A datagram arrives whole and no later bytes can complete it, so a need for more is an error
  // here.
  if (addr.need_more()) return early_eof();
  if (addr.failed()) return std::unexpected(addr.error());
  // The 3 counts RSV and FRAG: an IPv4 address takes 1 + 4 + 2 = 7 bytes, which puts the payload
  // at offset 10.
  return Socks5UdpHeader{std::move(addr.value()), datagram[2], 3 + addr.consumed()};
}

std::optional<Socks5UdpRequest> socks5_accept_udp_datagram(base::ByteView datagram) {
  auto header = socks5_read_udp_header(datagram);
  if (!header || header->frag != 0) return std::nullopt;
  // The payload is a view, so the datagram's buffer must outlive the request. It is empty when the
  // datagram ends with the header.
  return Socks5UdpRequest{std::move(header->address), datagram.subspan(header->header_len)};
}

}  // namespace zelmio::core::common::socks
