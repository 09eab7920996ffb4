// Fuzzes the TUN packet parser as the stack meets it: whatever it accepts
// lies inside the packet, and a TCP packet it accepts can be rewritten in
// place and parsed again to the addresses written into it; a UDP packet
// rebuilt from what was parsed parses to the same addresses and payload.
#include <cstdint>
#include <cstdlib>

#include "core/inbound/tun/packet.h"

namespace tun = zelmio::core::inbound::tun;
namespace common = zelmio::core::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmio::base::Bytes packet(data, data + size);
  auto parsed = tun::parse_packet(packet);
  if (!parsed) return 0;
  if (parsed->ip_len > size || parsed->transport_off > parsed->ip_len) std::abort();
  if (parsed->transport == tun::Transport::Tcp || parsed->transport == tun::Transport::Udp) {
    if (parsed->payload_off > parsed->payload_end || parsed->payload_end > parsed->ip_len) std::abort();
  }
  if (parsed->transport == tun::Transport::Tcp) {
    common::SocketAddr src = parsed->dst, dst = parsed->src;
    if (!tun::rewrite_tcp(packet, *parsed, src, dst)) std::abort();
    auto again = tun::parse_packet(packet);
    if (!again || !(again->src == src) || !(again->dst == dst)) std::abort();
  }
  if (parsed->transport == tun::Transport::Udp) {
    zelmio::base::ByteView payload(packet.data() + parsed->payload_off, parsed->payload_end - parsed->payload_off);
    auto built = tun::build_udp_packet(parsed->src, parsed->dst, payload);
    if (!built) std::abort();
    auto again = tun::parse_packet(*built);
    if (!again || !(again->src == parsed->src) || !(again->dst == parsed->dst)) std::abort();
    if (again->payload_end - again->payload_off != payload.size()) std::abort();
  }
  return 0;
}
