#pragma once
// The datagram path of the local DNS server's upstream through the focused
// line: the same opening as an association's (SOCKS5 UDP ASSOCIATE or a
// Shadowsocks UDP session), except that every failure is the caller's to
// see, and the path remembers the line it was opened on so that its holder
// drops it when the focus moves to another line.

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/outbound/datagram.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::proxy {

struct ProxiedDnsClient {
  outbound::MonSocket mon;  // the path and the line's counters
  common::Address target;   // the upstream DNS server, the target of every query
  std::shared_ptr<const outbound::FocusedLine> line;  // the line it was opened on

  // False once another line is focused (or none): the path then belongs to
  // a line the engine no longer uses.
  bool still_focused(const engine::FocusOutboundSlot& focus) const;
};

// Fails with "not foucus outbound" when no line is focused, "anytls udp not
// support" for an AnyTLS line, and with the error of any step of the
// opening (name look-up, socket, SOCKS5 exchange) otherwise.
base::Task<base::Result<ProxiedDnsClient>> dns_upstream_open_datagram(
    common::SocketAddr upstream, std::shared_ptr<const engine::AppContext> context,
    std::shared_ptr<engine::FocusOutboundSlot> focus);

}  // namespace zelmio::core::proxy
