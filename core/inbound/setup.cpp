#include "core/inbound/setup.h"

#include <boost/asio/this_coro.hpp>

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/dns/server.h"
#include "core/inbound/http/server.h"
#include "core/inbound/network_mode.h"
#include "core/inbound/socks/server.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::inbound {

namespace {

using engine::InboundConfig;
using engine::InboundError;
using engine::InboundRunner;
using Built = std::expected<InboundRunner, InboundError>;
using Context = std::shared_ptr<const engine::AppContext>;
using Focus = std::shared_ptr<engine::FocusOutboundSlot>;

constexpr const char* kSocketAddrSyntax = "invalid socket address syntax";
constexpr const char* kDefaultDnsListen = "127.0.0.1:1053";

std::unexpected<InboundError> io(const base::IoError& e) { return std::unexpected(InboundError::io(e)); }

Built build_http(const base::Executor& ex, const InboundConfig& c, Context ctx, Focus focus) {
  auto addr = listen_socket_addr(c);
  if (!addr) return std::unexpected(addr.error());
  // TCP only, whatever the record's network mode says.
  auto listener = relay::tcp_listener_bind(ex, *addr, ctx->listener_opts);
  if (!listener) return io(listener.error());
  http::HttpInbound inbound{std::move(*listener), std::move(ctx), std::move(focus)};
  return InboundRunner([inbound = std::move(inbound)]() mutable {
    return http::http_inbound_accept_loop(std::move(inbound));
  });
}

Built build_socks(const base::Executor& ex, const InboundConfig& c, Context ctx, Focus focus) {
  auto addr = listen_socket_addr(c);
  if (!addr) return std::unexpected(addr.error());
  socks::SocksInbound inbound{
      .listener = std::nullopt,
      .udp_relay_addr = *addr,
      .context = ctx,
      .focus = std::move(focus),
      .users = std::make_shared<const socks::UserTable>(),
      .mode = network_mode_from(c.transport),
      .udp = std::nullopt,
  };
  if (udp_enabled(inbound.mode)) {
    auto udp = relay::udp_listener_bind(ex, *addr);
    if (!udp) return io(udp.error());
    inbound.udp.emplace(std::move(*udp));
  }
  if (tcp_enabled(inbound.mode)) {
    auto listener = relay::tcp_listener_bind(ex, *addr, ctx->listener_opts);
    if (!listener) return io(listener.error());
    inbound.listener.emplace(std::move(*listener));
  }
  return InboundRunner([inbound = std::move(inbound)]() mutable {
    return socks::socks_inbound_run(std::move(inbound));
  });
}

// The local DNS inbound: its strategy, its direct resolver and proxy
// upstream, and its sockets.
Built build_dns(const base::Executor& ex, const InboundConfig& c, Context ctx, Focus focus) {
  std::string text = c.listen && c.port ? *c.listen + ":" + std::to_string(*c.port) : kDefaultDnsListen;
  auto addr = common::parse_socket_addr(text);
  if (!addr) {
    return std::unexpected(
        InboundError::parse_config(std::string("local dns listen address parese err:") + kSocketAddrSyntax));
  }
  auto mode = network_mode_from(c.transport);
  auto strategy = dns::local_dns_strategy_from(ctx->local_dns.strategy);
  if (!strategy) return std::unexpected(InboundError::parse_config("local dns config ,not support stratagy"));
  auto handler = std::make_shared<dns::LocalDnsHandler>();
  handler->strategy = *strategy;
  handler->direct = dns::direct_resolver_from(ctx->local_dns.direct_dns, ctx->connect_opts);
  handler->proxy_upstream = dns::proxy_upstream_from(ctx->local_dns.proxy_dns);
  handler->context = ctx;
  handler->focus = std::move(focus);

  dns::DnsInbound inbound;
  inbound.handler = std::move(handler);
  if (tcp_enabled(mode)) {
    auto listener = relay::tcp_listener_bind(ex, *addr, ctx->listener_opts);
    if (!listener) return io(listener.error());
    inbound.tcp.emplace(std::move(*listener));
  }
  if (udp_enabled(mode)) {
    auto udp = relay::udp_listener_bind(ex, *addr);
    if (!udp) return io(udp.error());
    inbound.udp.emplace(std::move(*udp));
  }
  return InboundRunner([inbound = std::move(inbound)]() mutable { return dns::dns_server_run(std::move(inbound)); });
}

// The TUN device layer is not part of this build, so a TUN start fails the
// way a device that cannot be created does.
Built build_tun(const InboundConfig& c) {
  if (!c.path) return std::unexpected(InboundError::tun("wintun dll path not config"));
  return std::unexpected(InboundError::tun("create tun failed :no tun device layer in this build"));
}

}  // namespace

std::expected<common::SocketAddr, InboundError> listen_socket_addr(const InboundConfig& c) {
  if (!c.listen || !c.port) return std::unexpected(InboundError::parse_config("socks requires local address"));
  auto addr = common::parse_socket_addr(*c.listen + ":" + std::to_string(*c.port));
  if (!addr) {
    return std::unexpected(InboundError::parse_config(std::string("socks listen address parese err:") + kSocketAddrSyntax));
  }
  return *addr;
}

base::Task<std::expected<engine::Inbounds, InboundError>> build_inbounds(Context context, Focus focus,
                                                                        std::vector<InboundConfig> configs) {
  auto ex = base::root_executor(co_await boost::asio::this_coro::executor);
  engine::Inbounds built;
  for (const auto& c : configs) {
    std::optional<InboundRunner>* slot = nullptr;
    Built runner = std::unexpected(InboundError::unsupported_protocol(c.tag));
    if (c.tag == "http") {
      slot = &built.http;
      runner = build_http(ex, c, context, focus);
    } else if (c.tag == "socks") {
      slot = &built.socks;
      runner = build_socks(ex, c, context, focus);
    } else if (c.tag == "dns") {
      slot = &built.dns;
      runner = build_dns(ex, c, context, focus);
    } else if (c.tag == "tun") {
      slot = &built.tun;
      runner = build_tun(c);
    } else if (c.tag == "redir") {
      continue;
    }
    if (!runner) co_return std::unexpected(runner.error());
    slot->reset();
    slot->emplace(std::move(*runner));
  }
  co_return built;
}

}  // namespace zelmio::core::inbound
