/*
 * Turns the configured inbounds into runners, functions that start serving when they are called.
 * build_inbounds walks the configs in order, picks a builder by tag and stores the result in that
 * tag's slot; the first error ends the build and no runner is returned. Builders bind their
 * sockets while building, so an address that cannot be bound is reported here and not once serving
 * has begun. All of them share one context and one focus slot. The TUN builder differs in that it
 * may wait between bind attempts and starts its TCP accept loop during the build.
 */
#include "core/inbound/setup.h"

#include <array>
#include <charconv>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"
#include "core/context/timings.h"
#include "platform/tun_device.h"

#include "core/context/context.h"
#include "core/context/state.h"
#include "core/inbound/dns/server.h"
#include "core/inbound/http/server.h"
#include "core/inbound/network_mode.h"
#include "core/inbound/socks/server.h"
#include "core/inbound/tun/stack.h"
#include "core/inbound/tun/tcp_relay.h"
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

// Wraps an I/O error so that a builder can return it directly as its failed result.
std::unexpected<InboundError> io(const base::IoError& e) { return std::unexpected(InboundError::io(e)); }

Built build_http(const base::Executor& ex, const InboundConfig& c, Context ctx, Focus focus) {
  auto addr = listen_socket_addr(c);
  if (!addr) return std::unexpected(addr.error());
  // TCP only, whatever the record's network mode says.
  auto listener = relay::tcp_listener_bind(ex, *addr, ctx->listener_opts);
  if (!listener) return io(listener.error());
  // ctx is moved only here, after its listener_opts were read for the bind; a moved-from
  // shared_ptr is empty.
  http::HttpInbound inbound{std::move(*listener), std::move(ctx), std::move(focus)};
  // The lambda owns the inbound and hands it on by move, which is why it is mutable. The first
  // call takes the listener with it, so a runner is good for one call; the runners of the other
  // builders work the same way.
  return InboundRunner([inbound = std::move(inbound)]() mutable {
    return http::http_inbound_accept_loop(std::move(inbound));
  });
}

// Binds the sockets the network mode asks for, both on the same configured address: code 2 gives
// UDP only, 3 gives both, any other value TCP only. ctx is copied into the inbound and not moved,
// because the TCP bind below still reads its listener_opts. When the TCP bind fails, the UDP
// listener already held by the inbound is dropped with it.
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
  // Checked before the binds below, so a record with an unknown strategy fails without having
  // opened a socket.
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
  // A transport that is switched off leaves its optional empty.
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

// The TUN inbound's fixed network: the adapter, its gateway, the DNS
// address whose queries the engine answers, and the local DNS server they
// are handed to.
constexpr const char* kTunNetwork = "10.10.0.10/24";
constexpr const char* kTunGateway = "10.10.0.1";
constexpr const char* kTunDns = "10.10.0.2:53";
// The same address as kDefaultDnsListen, which is where a DNS inbound without a full listen
// address of its own binds. Changing only one of the two would part them.
constexpr const char* kTunLocalDns = "127.0.0.1:1053";
constexpr int kTunListenerBindAttempts = 10;
// The adapter's fixed GUID, {8A3F5E2D-1C0B-9A8F-7E6D-5C4B3A2918F7}.
constexpr std::array<std::uint64_t, 2> kTunGuid{0x8a3f5e2d1c0b9a8fULL, 0x7e6d5c4b3a2918f7ULL};

std::optional<std::pair<boost::asio::ip::address, std::uint8_t>> parse_network(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned prefix = 0;
  auto digits = text.substr(slash + 1);
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  // An empty or non-numeric prefix sets err, trailing characters as in "24x" leave end short of
  // the text's end, and the cap of 32 or 128 keeps the cast to eight bits below from losing
  // anything.
  if (err != std::errc() || end != digits.data() + digits.size() || prefix > (ip.is_v4() ? 32u : 128u)) {
    return std::nullopt;
  }
  return std::pair{ip, static_cast<std::uint8_t>(prefix)};
}

// The adapter with its network, the inner listener and its session table,
// and the listener's accept loop, already running when the build ends.
base::Task<Built> build_tun(const base::Executor& ex, const InboundConfig& c, Context ctx, Focus focus) {
  constexpr const char* kAddrText = "tun addr parse failed,check optin config of tun ipv4 addr";
  auto network = parse_network(kTunNetwork);
  if (!network) co_return std::unexpected(InboundError::tun(kAddrText));
  boost::system::error_code ec;
  auto gateway = boost::asio::ip::make_address(kTunGateway, ec);
  if (ec) co_return std::unexpected(InboundError::tun("tun addr parse failed,check optin config of tun  gw ipv4 addr"));
  auto dns_addr = common::parse_socket_addr(kTunDns);
  if (!dns_addr) {
    co_return std::unexpected(InboundError::tun("tun addr parse failed,check optin config of tun  dns ipv4 addr"));
  }
  // The path goes to the device as its driver path. Like the fixed addresses above, it is checked
  // before an adapter is created.
  if (!c.path) co_return std::unexpected(InboundError::tun("wintun dll path not config"));

  platform::TunDeviceConfig device_config;
  device_config.name = "zelmio";
  device_config.address = network->first;
  device_config.prefix = network->second;
  device_config.destination = gateway;
  device_config.guid = kTunGuid;
  device_config.driver_path = *c.path;
  device_config.dns_servers = {common::to_endpoint<boost::asio::ip::udp>(*dns_addr).address()};
  device_config.enabled = true;
  auto device = platform::create_tun_device(ex, device_config);
  if (!device) co_return io(device.error());

  auto local_dns = common::parse_socket_addr(kTunLocalDns);
  if (!local_dns) co_return io(base::IoError::other(std::string("local dns listen address parese err:") + kSocketAddrSyntax));
  auto pool = tun::TunNatTable::free_addresses(network->first, network->second);
  if (!pool) co_return io(pool.error());

  // The new adapter's address may not be usable at once.
  common::SocketAddr inner = network->first.is_v4()
                                 ? common::SocketAddr(common::SocketAddrV4{network->first.to_v4().to_bytes(), 0})
                                 : common::SocketAddr(common::SocketAddrV6{network->first.to_v6().to_bytes(), 0});
  std::optional<relay::TcpListener> listener;
  // Stops at the first bind that works. Each failure is followed by a pause, the tenth included,
  // and its error is dropped, so the caller gets only the general message below.
  for (int attempt = 0; attempt < kTunListenerBindAttempts && !listener; ++attempt) {
    if (auto bound = relay::tcp_listener_bind(ex, inner, ctx->listener_opts)) {
      listener.emplace(std::move(*bound));
    } else {
      co_await base::sleep_for(engine::engine_timings().tun_listener_bind_pause);
    }
  }
  if (!listener) co_return io(base::IoError::other("bind tun inner tcp socket failed"));
  // inner has port 0, which lets the system pick a free port, so the real address is known only
  // after the bind. The session table needs that address, and it must be read before the listener
  // moves into the accept loop.
  auto listener_addr = listener->local_addr();
  if (!listener_addr) co_return io(listener_addr.error());

  const auto timings = engine::engine_timings();
  tun::TunNatTable::Limits limits;
  limits.unanswered_idle = timings.tun_nat_unanswered_idle;
  limits.idle = timings.tun_nat_idle;
  // Held by both the inbound and the accept loop, so the two work on the same sessions.
  auto table = std::make_shared<tun::TunNatTable>(std::move(*pool), *listener_addr, limits);
  tun::TunInbound inbound;
  inbound.device = std::move(*device);
  inbound.nat_table = table;
  // The accept loop receives copies of ctx and focus, so this has to stay ahead of the moves
  // below, which leave both empty.
  inbound.accept_task = base::AbortOnDrop<void>(
      base::spawn(ex, tun::tun_tcp_accept_loop(std::move(*listener), table, ctx, focus)));
  inbound.dns_addr = *dns_addr;
  inbound.local_dns_addr = *local_dns;
  inbound.context = std::move(ctx);
  inbound.focus = std::move(focus);
  co_return InboundRunner([inbound = std::move(inbound)]() mutable { return tun::tun_stack_run(std::move(inbound)); });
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

// Takes its arguments by value so that they live in the coroutine's frame; the builders get
// references into configs, and the TUN one keeps its reference across suspensions.
base::Task<std::expected<engine::Inbounds, InboundError>> build_inbounds(Context context, Focus focus,
                                                                        std::vector<InboundConfig> configs) {
  auto ex = base::root_executor(co_await boost::asio::this_coro::executor);
  engine::Inbounds built;
  for (const auto& c : configs) {
    std::optional<InboundRunner>* slot = nullptr;
    // Starts out as the error for an unknown tag. A tag that matches no branch leaves slot null,
    // and the error check after the branches returns before slot is used.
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
      runner = co_await build_tun(ex, c, context, focus);
    } else if (c.tag == "redir") {
      // Accepted but gives no runner. Skipping the rest of the pass keeps the initial error from
      // being returned and the null slot from being used.
      continue;
    }
    if (!runner) co_return std::unexpected(runner.error());
    // When a tag occurs twice the later config wins. Its runner is built first, so the earlier one
    // is let go only here.
    slot->reset();
    slot->emplace(std::move(*runner));
  }
  co_return built;
}

}  // namespace zelmio::core::inbound
