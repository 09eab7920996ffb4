/*
 * Opens an AnyTLS proxy stream in one coroutine: it connects to the line's server, runs TLS over
 * that connection, then writes the authentication record and the opening packet. Nothing is read
 * from the server after the handshake here; the TLS stream and the padding snapshot are handed to
 * AnyTlsStream, which carries on from there. Each step moves its input into the next, so the order
 * is fixed, and a failing step ends the coroutine with its error.
 */
#include "core/outbound/anytls/connect.h"

#include "core/context/timings.h"
#include "core/outbound/anytls/frame.h"
#include "core/outbound/anytls/stream.h"
#include "core/outbound/connect.h"
#include "core/outbound/line_tls.h"
#include "tls/stream/stream.h"

namespace zelmio::core::outbound::anytls {

namespace {

using TlsOverTcp = tls::TlsStream<common::TcpTransport>;

base::IoError tls_failed(const OutboundError& e) {
  return base::IoError(base::IoErrorKind::Other, "anytls connect tls stream failed:" + e.display());
}
base::IoError atls_failed(std::string message) {
  return base::IoError(base::IoErrorKind::Other,
                       "anytls connect atls stream failed:" + OutboundError::any_tls(std::move(message)).display());
}

}  // namespace

base::Task<base::Result<ProxyStream>> connect_anytls(std::shared_ptr<const engine::AppContext> context,
                                                     AnyTlsSettings line, common::Address destination) {
  auto transport = co_await connect_line_server(std::move(context), line.server,
                                                engine::engine_timings().outbound_connect,
                                                "anytls connect remote ss server");
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  // The local address has to be read now, because the transport is moved into the TLS stream below
  // and is not available afterwards.
  auto local = common::local_socket_addr(transport->socket());
  if (!local) co_return std::unexpected(std::move(local.error()));

  const auto handshake_failed = OutboundError::shadow_tls("v2 hand shake failed");
  // The h2 and http/1.1 default applies when the line sets no ALPN at all; a list that is present
  // but empty is passed on as it is.
  auto config = line_tls_config(line.alpn.value_or(std::vector<std::string>{"h2", "http/1.1"}));
  if (!config) co_return std::unexpected(tls_failed(handshake_failed));
  auto name = line_server_name(line.sni);
  if (!name) co_return std::unexpected(tls_failed(name.error()));
  tls::TlsConnector connector{std::move(*config)};
  auto tls = co_await tls::tls_connect(connector, std::move(*name), std::move(*transport));
  if (!tls) co_return std::unexpected(tls_failed(handshake_failed));

  // One snapshot serves the record, the opening packet and the stream, so a scheme installed
  // meanwhile cannot mix two schemes within this connection.
  auto scheme = current_padding_scheme();
  if (!scheme) co_return std::unexpected(atls_failed("gennerator pannding factor failed"));
  auto auth = anytls_send_auth(base::view(line.password), **scheme);
  if (auto w = co_await base::write_all(*tls, auth); !w) co_return std::unexpected(atls_failed("send auth failed,err:"));
  auto opening = anytls_start_stream(line.client, **scheme, destination);
  if (!opening) co_return std::unexpected(atls_failed("send setting failed,err:" + opening.error().display()));
  if (auto w = co_await base::write_all(*tls, *opening); !w) {
    co_return std::unexpected(atls_failed("send setting failed,err:"));
  }
  AnyTlsStream<TlsOverTcp> stream(std::move(*tls), std::move(*scheme));
  co_return ProxyStream(ProxyStreamKind::AnyTls, common::AnyStream(std::move(stream)), *local);
}

}  // namespace zelmio::core::outbound::anytls
