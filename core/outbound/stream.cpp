/*
 * Reads the socket's local address before the transport moves into the new stream, and fails when
 * the address cannot be read.
 */
#include "core/outbound/stream.h"

namespace zelmio::core::outbound {

base::Result<ProxyStream> socks5_proxy_stream(common::TcpTransport transport) {
  auto local = common::local_socket_addr(transport.socket());
  if (!local) return std::unexpected(std::move(local.error()));
  return ProxyStream(ProxyStreamKind::Socks5, common::AnyStream(std::move(transport)), *local);
}

}  // namespace zelmio::core::outbound
