// Fuzzes the SOCKS5 UDP header as both of its readers meet it: the relay's
// intake of a client datagram (fragments and malformed headers dropped) and
// the reader of replies from an upstream SOCKS5 relay. What either accepts
// must lie inside the datagram, and a header written back from what was read
// must read the same.
#include <cstdint>
#include <cstdlib>

#include "core/common/socks/udp_header.h"

namespace sk = zelmio::core::common::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmio::base::ByteView buf(data, size);
  auto header = sk::socks5_read_udp_header(buf);
  auto accepted = sk::socks5_accept_udp_datagram(buf);
  if (!header) {
    if (accepted) std::abort();
    return 0;
  }
  if (header->header_len < 4 || header->header_len > size) std::abort();
  if (accepted.has_value() != (header->frag == 0)) std::abort();
  auto payload = buf.subspan(header->header_len);
  auto again = sk::socks5_encode_udp_datagram(header->address, payload);
  if (!again) std::abort();
  auto reread = sk::socks5_read_udp_header(*again);
  if (!reread || !(reread->address == header->address) || reread->header_len != header->header_len) std::abort();
  return 0;
}
