/*
 * Turns one line's settings and a destination into a ProxyStream. connect_outbound picks the
 * branch by the variant held: SOCKS5 runs the client exchange under the engine's connect limit,
 * Shadowsocks connects to its server, wraps the transport if a plugin asks for it and puts the
 * cipher stream on top, and AnyTLS goes to its own connector. The Shadowsocks branch reaches its
 * server through connect_line_server, which puts the limit and the server's name into the error
 * texts.
 */
#include "core/outbound/connect.h"

#include <optional>

#include "core/common/time_limit.h"
#include "core/context/context.h"
#include "core/context/timings.h"
#include "core/outbound/anytls/connect.h"
#include "core/outbound/socks/client.h"
#include "core/outbound/obfs/http.h"
#include "core/outbound/shadowsocks/tcprelay/client_stream.h"
#include "core/outbound/resolve.h"
#include "core/outbound/shadowtls/connect.h"

namespace zelmio::core::outbound {

namespace {

using common::within;
using shadowsocks::ShadowsocksServerConfig;

// One limit covers both reaching the server and the SOCKS5 exchange, so a server that accepts the
// connection and then stays silent also ends as a timeout.
base::Task<base::Result<ProxyStream>> connect_socks5(std::shared_ptr<const engine::AppContext> context,
                                                     Socks5Settings line, common::Address destination) {
  auto exchange = socks::socks5_client_connect(context, line.server, std::move(destination));
  auto done = co_await within(engine::engine_timings().outbound_connect, std::move(exchange));
  // The outer result belongs to the time limit and the inner one to the exchange, so the outer
  // must be tested before the inner is opened.
  if (!done) co_return base::fail_other("connect remote socks5 server timeout");
  if (!*done) co_return base::fail_other("connect remote socks5 server err:" + done->error().display());
  co_return socks5_proxy_stream(common::TcpTransport(std::move(**done)));
}

// resolve_and_connect takes the context by reference. This coroutine keeps the shared pointer in
// its own frame, so that reference stays valid for as long as the task exists, whoever started it.
base::Task<base::Result<relay::TcpStream>> resolve_and_connect_owned(std::shared_ptr<const engine::AppContext> context,
                                                                     common::Address server) {
  co_return co_await resolve_and_connect(*context, std::move(server));
}

base::Task<base::Result<common::TcpTransport>> connect_ss_server(std::shared_ptr<const engine::AppContext> context,
                                                                 const ShadowsocksServerConfig& config) {
  // A limit on the line replaces the engine's and is not combined with it: 600 ms on the line
  // against 300 ms in the engine waits up to 600 ms.
  auto limit = config.connect_timeout.value_or(engine::engine_timings().outbound_connect);
  co_return co_await connect_line_server(std::move(context), config.address, limit, "connect remote ss server");
}

// Puts the cipher on whatever transport the plugin step left, plain TCP or a wrapped one, so the
// three Shadowsocks kinds share this last step and differ only in `kind`.
template <base::AsyncStream T>
base::Result<ProxyStream> ss_proxy_stream(ProxyStreamKind kind, T transport, common::SocketAddr local,
                                          const ShadowsocksServerConfig& config, common::Address destination) {
  auto ss = shadowsocks::tcprelay::ss_crypto_stream_new(std::move(transport), config, std::move(destination));
  if (!ss) return std::unexpected(std::move(ss.error()));
  return ProxyStream(kind, common::AnyStream(std::move(*ss)), local, config.method);
}

base::Task<base::Result<ProxyStream>> connect_shadowsocks(std::shared_ptr<const engine::AppContext> context,
                                                          ShadowsocksServerConfig config, common::Address destination) {
  auto transport = co_await connect_ss_server(context, config);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  // Read while the plain TCP transport is still at hand; each plugin branch below moves it away.
  auto local = common::local_socket_addr(transport->socket());
  if (!local) co_return std::unexpected(std::move(local.error()));

  if (!config.plugin) {
    co_return ss_proxy_stream(ProxyStreamKind::Shadowsocks, std::move(*transport), *local, config,
                              std::move(destination));
  }
  // The view points into config, which stays in this coroutine's frame and is only lent to
  // ss_proxy_stream, so it remains valid across the awaits below.
  std::string_view plugin = *config.plugin;
  // Only the first four characters choose the kind. A text such as "obfs-local;..." therefore
  // lands here and ends with "parese plugin failed", not with "not support ss plugin".
  if (plugin.starts_with("obfs")) {
    auto opts = parse_obfs_http_opts(plugin);
    if (!opts) co_return base::fail_other("parese plugin failed");
    // The obfuscation stream prepares its own head from the checked texts
    // and finishes it with the first write.
    auto obfs = obfs::obfs_http_stream_new(std::move(*transport), opts->host, opts->path);
    if (!obfs) co_return base::fail_other("parese plugin failed");
    co_return ss_proxy_stream(ProxyStreamKind::ShadowsocksObfs, std::move(*obfs), *local, config,
                              std::move(destination));
  }
  if (plugin.starts_with("stls")) {
    auto opts = plugin_conf_error(parse_plugin_opts(plugin));
    if (!opts) co_return std::unexpected(std::move(opts.error()));
    auto data = co_await shadowtls::shadowtls_connect(common::AnyStream(std::move(*transport)), *opts);
    if (!data) co_return std::unexpected(std::move(data.error()));
    co_return ss_proxy_stream(ProxyStreamKind::ShadowsocksShadowTls, std::move(*data), *local, config,
                              std::move(destination));
  }
  // The plugin text is looked at only after the server connect has succeeded, so a line with both
  // an unreachable server and an unknown plugin reports the connect error.
  co_return base::fail_other("not support ss plugin");
}

}  // namespace

base::Task<base::Result<common::TcpTransport>> connect_line_server(std::shared_ptr<const engine::AppContext> context,
                                                                   common::Address server,
                                                                   std::chrono::milliseconds limit, std::string what) {
  // server is passed as a copy because its text is still needed for the error messages below.
  auto connect = resolve_and_connect_owned(std::move(context), server);
  auto socket = co_await within(limit, std::move(connect));
  std::string named = what + "[" + server.to_string() + "]";
  if (!socket) co_return base::fail_other(named + " timeout");
  if (!*socket) co_return base::fail_other(named + " err:" + socket->error().display());
  co_return common::TcpTransport(std::move(**socket));
}

base::Result<ShadowTlsOptions> plugin_conf_error(std::expected<ShadowTlsOptions, std::string> parsed) {
  if (!parsed) return base::fail_other("plugin conf err");
  return std::move(*parsed);
}

base::Task<base::Result<ProxyStream>> connect_outbound(std::shared_ptr<const engine::AppContext> context,
                                                       OutboundSettings outbound, common::Address destination) {
  if (auto* socks = std::get_if<Socks5Settings>(&outbound)) {
    co_return co_await connect_socks5(std::move(context), std::move(*socks), std::move(destination));
  }
  if (auto* ss = std::get_if<shadowsocks::ShadowsocksServerConfig>(&outbound)) {
    co_return co_await connect_shadowsocks(std::move(context), std::move(*ss), std::move(destination));
  }
  // std::get throws for any other alternative, so a new kind of settings needs its own branch
  // before this line.
  auto& anytls = std::get<AnyTlsSettings>(outbound);
  co_return co_await anytls::connect_anytls(std::move(context), std::move(anytls), std::move(destination));
}

}  // namespace zelmio::core::outbound
