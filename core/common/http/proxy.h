#pragma once
// The proxies the system names for the service's own HTTP requests, read
// from the environment variables ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (upper or lower case; the lower-case one wins where both are set,
// as curl does). A proxy is http://, https://, socks5:// or socks5h://
// (socks5 resolves the target here, socks5h lets the proxy resolve it); a
// value without a scheme is an http proxy. User information in the value is
// the proxy's credentials (Basic for http and https proxies, RFC 1929 for
// SOCKS5). A value that does not parse is ignored, as if unset.
//
// NO_PROXY is a comma-separated list: "*" (every host), a host name that
// matches itself and its subdomains (a leading "." is allowed), or an IP
// address; a ":port" suffix is ignored.
//
// Where the environment names no proxy, Windows' Internet Settings are read
// instead (when their ProxyEnable is set): ProxyServer is "host:port" for
// every target, or a ";"-separated list of "http=", "https=" and "socks="
// entries (a "socks" proxy, spoken to as SOCKS5, serves the targets no other
// entry covers); ProxyOverride is a ";"-separated list of host patterns in
// which "*" stands for any run of characters, and "<local>" for every name
// without a dot.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internet_settings.h"

namespace zelmio::core::common::http {

enum class ProxyScheme : std::uint8_t { Http, Https, Socks5, Socks5h };

struct ProxyConfig {
  ProxyScheme scheme = ProxyScheme::Http;
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string username;  // percent-decoded
  std::string password;
};

struct ProxySettings {
  std::optional<ProxyConfig> http;   // for http:// targets
  std::optional<ProxyConfig> https;  // for https:// targets
  std::vector<std::string> no_proxy;
  std::vector<std::string> bypass;  // ProxyOverride patterns, lower case

  // The proxy for a target of `scheme` on `host`, or null for a direct connection.
  const ProxyConfig* for_target(std::string_view scheme, std::string_view host) const;
};

// Reads one proxy value; nothing when it does not parse.
std::optional<ProxyConfig> parse_proxy(std::string_view value);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
ProxySettings proxy_settings_from(const EnvLookup& lookup);
ProxySettings proxy_settings_from(const platform::InternetProxySettings& internet);
// From the process environment, or else from the Internet Settings.
ProxySettings system_proxy_settings();

}  // namespace zelmio::core::common::http
