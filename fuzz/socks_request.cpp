// Fuzzes the SOCKS request decoders a local client reaches: the SOCKS5
// greeting, username/password request and request header, the SOCKS4/4a
// request, and the SOCKS5 UDP header; also the client-side reply decoder.
#include <cstdint>
#include <cstdlib>

#include "core/common/socks/messages.h"
#include "core/common/socks/socks4.h"
#include "core/common/socks/udp_header.h"

namespace sk = zelmio::core::common::socks;

namespace {

// A need-more must ask beyond what is there; a result must fit in it and
// decode the same from exactly its own bytes.
template <class Decoder>
void check(Decoder decode, zelmio::base::ByteView buf) {
  auto r = decode(buf);
  if (r.need_more() && r.needed() <= buf.size()) std::abort();
  if (r.done()) {
    if (r.consumed() > buf.size()) std::abort();
    if (!decode(buf.first(r.consumed())).done()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelmio::base::ByteView buf(data, size);
  check(sk::socks5_decode_handshake_request, buf);
  check(sk::socks5_decode_auth_request, buf);
  check(sk::socks5_decode_request_header, buf);
  check(sk::socks5_decode_handshake_response, buf);
  check(sk::socks5_decode_response_header, buf);
  check(sk::socks4_decode_request, buf);

  if (auto r = sk::socks5_decode_request_header(buf); r.failed()) {
    auto reply = sk::socks_error_reply(r.error());
    (void)r.error().display();
    if (!sk::socks5_encode_response_header(reply, zelmio::core::common::SocketAddrV4{{127, 0, 0, 1}, 1})) std::abort();
  }
  if (auto d = sk::socks5_accept_udp_datagram(buf)) {
    if (d->payload.data() < data || d->payload.data() + d->payload.size() != data + size) std::abort();
  }
  return 0;
}
