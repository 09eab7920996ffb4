#pragma once
// The route-and-connect step of every TCP connection an inbound opens: the
// route decision, then a direct connection on a socket bound to the
// physical interface, the line's outbound stream, or "block"; and the
// stream that step hands to the relay, which counts the line's bytes.

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/context/counters.h"
#include "core/outbound/links.h"
#include "core/outbound/stream.h"
#include "core/common/stream.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::proxy {

// A direct TCP stream to the destination, or the line's outbound stream
// with the engine's counters: bytes read from it add to rx, bytes written
// to it add to tx. A direct stream counts nothing.
class AutoProxyStream {
 public:
  struct Proxied {
    outbound::ProxyStream stream;
    std::shared_ptr<outbound::TrafficCounters> counters;
  };

  explicit AutoProxyStream(common::TcpTransport direct) : v_(std::move(direct)) {}
  explicit AutoProxyStream(Proxied proxied) : v_(std::move(proxied)) {}

  bool is_direct() const { return v_.index() == 0; }
  common::TcpTransport* direct() { return std::get_if<common::TcpTransport>(&v_); }
  Proxied* proxied() { return std::get_if<Proxied>(&v_); }

  // 0 at the end of the stream.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data);
  base::Task<base::VoidResult> flush();
  // Whether flush() can have anything to send: only a line whose protocol
  // keeps written bytes back (a TLS layer) does.
  bool holds_back() const {
    const auto* p = std::get_if<Proxied>(&v_);
    return p && p->stream.holds_back();
  }
  // Shuts the sending side; a socket that is already disconnected counts as shut.
  base::Task<base::VoidResult> shutdown_write();
  // Whether ending the sending side is no more than the socket's own end of
  // stream, which closing the socket sends as well: a direct stream, and the
  // line forms that end with their TCP connection (Shadowsocks without a
  // plugin, SOCKS5).
  bool ends_with_socket() const {
    const auto* p = std::get_if<Proxied>(&v_);
    if (!p) return true;
    auto kind = p->stream.kind();
    return kind == outbound::ProxyStreamKind::Shadowsocks || kind == outbound::ProxyStreamKind::Socks5;
  }
  void close();
  // The local address of the socket towards the destination or the line.
  [[nodiscard]] base::Result<common::SocketAddr> local_addr();

 private:
  std::variant<common::TcpTransport, Proxied> v_;
};

static_assert(base::AsyncStream<AutoProxyStream>);

// A private copy of the focused line's settings; nothing when no line is focused.
std::optional<outbound::OutboundSettings> load_focus_outbound(const engine::FocusOutboundSlot& slot);

// The address a direct connection to a domain uses: the first IPv4 address
// of the list, else its first IPv6 one; nothing for an empty list.
std::optional<common::SocketAddr> direct_target(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port);

// The name a fake address stands for (with the destination's port), so
// that routing and the line see the name the client asked the local DNS
// for; any other destination, and a fake address no name holds any more,
// as it is.
common::Address named_destination(const engine::AppContext& context, common::Address destination);

// A fake address is first turned back into its name (named_destination).
// REJECT: "block" (kind Other), nothing resolved or opened. DIRECT: the
// destination's address (a domain's first IPv4 address, else its first
// IPv6 one) connected with the context's options; only that one address is
// tried. PROXY: the line's outbound stream with the context's counters.
base::Task<base::Result<AutoProxyStream>> auto_proxy_connect(std::shared_ptr<const engine::AppContext> context,
                                                             outbound::OutboundSettings outbound,
                                                             common::Address destination);

}  // namespace zelmio::core::proxy
