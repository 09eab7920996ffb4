#pragma once
// What the TLS-based lines (AnyTLS, and Shadowsocks over ShadowTLS) share
// before their handshake: a fresh client configuration per connection,
// verifying the server against the built-in trust anchors (and the
// `line_extra_roots_file` setting) with no client certificate, and the server
// name checked from the line's SNI text. Nothing here does I/O.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "core/context/outbound_error.h"
#include "tls/client/config.h"
#include "tls/server_name.h"

namespace zelmio::core::outbound {

// A configuration of its own for one connection; alpn becomes its ALPN list
// (empty: none offered). Fails only when the provider cannot make one.
[[nodiscard]] base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config(std::vector<std::string> alpn);

// The same, storing no session and offering none for resumption: for
// ShadowTLS v3, whose session-id tag a resumption binder could not cover.
[[nodiscard]] base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config_without_resumption(
    std::vector<std::string> alpn);

// The SNI text as a server name: a DNS name or an IP address; anything else
// is NotSupportProtocal "sni wrong!".
[[nodiscard]] std::expected<tls::ServerName, OutboundError> line_server_name(std::string_view sni);

}  // namespace zelmio::core::outbound
