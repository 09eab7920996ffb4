#pragma once
// A line's link text turned into the settings the connect dispatcher works
// from, and the parsers of the Shadowsocks plugin texts (ShadowTLS and HTTP
// obfuscation). Pure: no I/O, no logging.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "core/common/address.h"
#include "core/context/outbound_error.h"
#include "core/outbound/shadowsocks/config.h"

namespace zelmio::core::outbound {

// The client name announced to AnyTLS servers when a link names none.
inline constexpr std::string_view kDefaultAnyTlsClient = "zelmio/1.0.00";

// An upstream SOCKS5 server. No link produces one; the settings type still
// carries it for callers that build it themselves.
struct Socks5Settings {
  common::Address server;
};

struct AnyTlsSettings {
  std::string client;
  base::SecretString password;  // verbatim from the link, not percent-decoded
  std::string sni;
  std::optional<std::vector<std::string>> alpn;
  common::Address server;
};

using OutboundSettings = std::variant<Socks5Settings, shadowsocks::ShadowsocksServerConfig, AnyTlsSettings>;

enum class ShadowTlsVersion : std::uint8_t { V2 = 2, V3 = 3 };

struct ShadowTlsOptions {
  base::SecretString password;
  std::string sni;
  std::optional<std::vector<std::string>> alpn;
  ShadowTlsVersion version = ShadowTlsVersion::V3;
};

struct ObfsHttpOptions {
  std::string path = "/";
  std::string host;
};

// The text map of the AnyTLS settings frame; its iteration order is free.
using AnyTlsStringMap = std::map<std::string, std::string, std::less<>>;

// "ss://..." -> Shadowsocks; "atls://client:password@host:port?sni=..&alpn=.."
// -> AnyTLS; "socks://" and anything else are refused. Every failure is an
// UrlParseError; a link repeated in its message is redacted.
[[nodiscard]] std::expected<OutboundSettings, OutboundError> outbound_from_link(std::string_view link);

// "stls;password=..;sni=..;alpn=a,b;mode=v2|v3|v3lossy"; the version starts
// as v3. Fails with " plugin name not matched stls", "not found pw" or
// "not found sni".
[[nodiscard]] std::expected<ShadowTlsOptions, std::string> parse_plugin_opts(std::string_view plugin);

// "obfs;obfs=http;obfs-host=h;obfs-url=/p" or "http;host=h;url=/p". Nothing
// when the form is wrong, no host is given, or the host or path holds a
// control character (they go into an HTTP request head verbatim).
std::optional<ObfsHttpOptions> parse_obfs_http_opts(std::string_view plugin);

// Inserts a copy of key and value, replacing a value already stored.
void plugin_opts_insert(AnyTlsStringMap& map, std::string_view key, std::string_view value);

// The line an engine run uses: its tag and its parsed link. The engine's
// focus slot holds one; readers keep the snapshot they took.
struct FocusedLine {
  std::string tag;
  OutboundSettings settings;
};

}  // namespace zelmio::core::outbound
