#pragma once
// The TLS client configuration of the TLS-based lines (ShadowTLS, AnyTLS):
// made fresh for each connection from the process-default provider, TLS 1.3
// and 1.2, a verifier over the built-in trust anchors plus the CA
// certificates of the setting `line_extra_roots_file` (a PEM file, read
// once per process; none by default), no client certificate, and the
// line's ALPN list. Without resumption the configuration stores no session
// and offers none.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tls/client/config.h"
#include "tls/server_name.h"

namespace zelmio::core::outbound {

inline constexpr std::string_view kLineExtraRootsFileSetting = "line_extra_roots_file";

base::Result<std::shared_ptr<const tls::ClientConfig>> line_tls_config(const std::vector<std::string>& alpn,
                                                                       bool resumption);

// The server name of the handshake: a DNS name or an IP address text;
// anything else is nothing.
std::optional<tls::ServerName> line_server_name(std::string_view sni);

}  // namespace zelmio::core::outbound
