/*
 * Opens a UDP path through the focused line for DNS queries to one upstream server. The line is
 * read from the focus slot once, and its settings choose between a SOCKS5 association and a
 * Shadowsocks session. Either link ends up in the same datagram variant, which is returned with
 * the counters, the target and the line itself, so the holder can later compare that line with the
 * slot.
 */
#include "core/proxy/dns_datagram.h"

#include <boost/asio/this_coro.hpp>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/outbound/links.h"
#include "core/outbound/resolve.h"
#include "core/relay/udp.h"

namespace zelmio::core::proxy {

// Compares pointers, not settings: a line focused anew as another object counts as a change even
// if its settings are equal.
bool ProxiedDnsClient::still_focused(const engine::FocusOutboundSlot& focus) const { return focus.load() == line; }

base::Task<base::Result<ProxiedDnsClient>> dns_upstream_open_datagram(
    common::SocketAddr upstream, std::shared_ptr<const engine::AppContext> context,
    std::shared_ptr<engine::FocusOutboundSlot> focus) {
  // This one load serves the whole opening. The local pointer also keeps the line alive across the
  // suspensions below, since settings is a reference into it.
  auto line = focus->load();
  if (!line) co_return base::fail_other("not foucus outbound");
  const auto& settings = line->settings;
  if (std::holds_alternative<outbound::AnyTlsSettings>(settings)) co_return base::fail_other("anytls udp not support");

  std::optional<outbound::OutboundDatagram> datagram;
  // The else branch uses std::get, which throws for any alternative but Shadowsocks, so a new kind
  // of line needs its own case before it.
  if (const auto* socks = std::get_if<outbound::Socks5Settings>(&settings)) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto link = outbound::socks5_udp_bind(ex, *context);
    if (!link) co_return std::unexpected(link.error());
    if (auto done = co_await outbound::socks5_udp_associate(*link, socks->server, context); !done) {
      co_return std::unexpected(done.error());
    }
    datagram.emplace(std::move(*link));
  } else {
    // Shadowsocks: the server's name fails with the look-up text of this path.
    const auto& ss = std::get<outbound::shadowsocks::ShadowsocksServerConfig>(settings);
    auto server = co_await outbound::resolve_line_server(*context, ss.address, outbound::ServerNameUse::Socks5);
    if (!server) co_return std::unexpected(server.error());
    auto ex = co_await boost::asio::this_coro::executor;
    auto socket = relay::bind_udp_for_peer(ex, *server, context->connect_opts);
    if (!socket) co_return std::unexpected(socket.error());
    // Connecting a UDP socket only fixes its peer and sends nothing, so success here does not show
    // that the server answers.
    if (auto c = socket->connect(*server); !c) co_return std::unexpected(c.error());
    datagram.emplace(outbound::SsUdpLink{std::move(*socket), outbound::shadowsocks::ss_udp_client_session_new(ss)});
  }
  co_return ProxiedDnsClient{outbound::MonSocket{std::move(*datagram), context->counters}, common::Address(upstream),
                             std::move(line)};
}

}  // namespace zelmio::core::proxy
