#pragma once
// Making a client connection: the configuration, the server's name, the
// extension input (ALPN) and, for connections that hide something in it, a
// generator of the ClientHello's session id. The first ClientHello is built
// and queued before the connection is handed back.

#include <memory>
#include <optional>

#include "tls/client/config.h"
#include "tls/client/conn.h"
#include "tls/client/hs.h"

namespace zelmio::tls {

// A maximum fragment size outside 32..16389 fails with BadMaxFragmentSize; the
// generator is then dropped without a call.
[[nodiscard]] TlsResult<std::unique_ptr<ClientConnection>> client_connection_new_with_session_id(
    std::shared_ptr<const ClientConfig> config, ServerName server_name, msgs::ClientExtensionInput extension_input,
    std::optional<SessionIdGenerator> generator);

// The same on a QUIC connection (client/quic.h) when `quic` is set.
struct ConnectionMode {
  bool quic = false;
  QuicVersion quic_version = QuicVersion::V1;
};
[[nodiscard]] TlsResult<std::unique_ptr<ClientConnection>> client_connection_new_in_mode(
    std::shared_ptr<const ClientConfig> config, ServerName server_name, msgs::ClientExtensionInput extension_input,
    std::optional<SessionIdGenerator> generator, ConnectionMode mode);

[[nodiscard]] inline TlsResult<std::unique_ptr<ClientConnection>> client_connection_new(std::shared_ptr<const ClientConfig> config,
                                                                          ServerName server_name) {
  return client_connection_new_with_session_id(std::move(config), std::move(server_name),
                                               msgs::alpn_extension_input({}), std::nullopt);
}

}  // namespace zelmio::tls
