#include "core/outbound/links.h"

#include "base/url.h"
#include "base/utf8.h"

namespace zelmio::core::outbound {

namespace {

constexpr std::uint16_t kDefaultAnyTlsPort = 443;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : split(text, ',')) out.emplace_back(piece);
  return out;
}

bool has_control_char(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::expected<OutboundSettings, OutboundError> anytls_from_link(std::string_view link) {
  auto fail = [](std::string m) { return std::unexpected(OutboundError::url_parse(std::move(m))); };

  auto url = base::parse_url(link);
  if (!url) {
    return fail("url:" + base::redact_link(link) + ",err:" + std::string(base::url_error_text(url.error())));
  }

  std::string client = base::percent_decode(url->username);
  if (client.empty() || !base::is_valid_utf8(client)) client = kDefaultAnyTlsClient;

  if (url->password.empty()) return fail("no password");
  if (!url->has_host()) return fail("miss host");

  std::uint16_t port = url->port.value_or(kDefaultAnyTlsPort);
  auto server = common::parse_address(*url->host + ":" + std::to_string(port));
  if (!server) return fail("invalid server addr");

  std::optional<std::string> sni;
  std::optional<std::vector<std::string>> alpn;
  if (url->query) {
    for (auto& [key, value] : base::parse_form_urlencoded(*url->query)) {
      if (key == "alpn") {
        alpn = split_list(value);
      } else if (key == "sni") {
        sni = std::move(value);
      }
    }
  }
  if (!sni) return fail("sni must");

  return AnyTlsSettings{
      .client = std::move(client),
      .password = base::SecretString(std::move(url->password)),
      .sni = std::move(*sni),
      .alpn = std::move(alpn),
      .server = std::move(*server),
  };
}

}  // namespace

std::expected<OutboundSettings, OutboundError> outbound_from_link(std::string_view link) {
  if (link.starts_with("ss://")) {
    auto config = shadowsocks::ss_server_from_url(link);
    if (!config) return std::unexpected(OutboundError::url_parse(std::move(config.error())));
    return OutboundSettings(std::move(*config));
  }
  if (link.starts_with("socks://")) return std::unexpected(OutboundError::url_parse("todo"));
  if (link.starts_with("atls://")) return anytls_from_link(link);
  return std::unexpected(OutboundError::url_parse("not support protocol:" + base::redact_link(link)));
}

std::expected<ShadowTlsOptions, std::string> parse_plugin_opts(std::string_view plugin) {
  auto pieces = split(plugin, ';');
  if (pieces[0] != "stls") return std::unexpected(" plugin name not matched stls");

  std::optional<base::SecretString> password;
  std::optional<std::string> sni;
  std::optional<std::vector<std::string>> alpn;
  ShadowTlsVersion version = ShadowTlsVersion::V3;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::size_t eq = pieces[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pieces[i].substr(0, eq);
    std::string_view value = pieces[i].substr(eq + 1);
    // Keys are matched by their end ("shadow-tls-password" works too), and
    // one key may match more than one test.
    if (key.ends_with("password")) password = base::SecretString(std::string(value));
    if (key.ends_with("sni")) sni = std::string(value);
    if (key.ends_with("alpn")) alpn = split_list(value);
    if (key.ends_with("mode")) {
      if (value == "v2") {
        version = ShadowTlsVersion::V2;
      } else if (value == "v3" || value == "v3lossy") {
        version = ShadowTlsVersion::V3;
      }
    }
  }
  if (!password) return std::unexpected("not found pw");
  if (!sni) return std::unexpected("not found sni");
  return ShadowTlsOptions{
      .password = std::move(*password),
      .sni = std::move(*sni),
      .alpn = std::move(alpn),
      .version = version,
  };
}

std::optional<ObfsHttpOptions> parse_obfs_http_opts(std::string_view plugin) {
  auto pieces = split(plugin, ';');
  std::size_t first_option;
  if (pieces[0] == "obfs") {
    if (pieces.size() < 2 || pieces[1] != "obfs=http") return std::nullopt;
    first_option = 2;
  } else if (pieces[0] == "http") {
    first_option = 1;
  } else {
    return std::nullopt;
  }

  std::optional<std::string> host;
  std::string path = "/";
  for (std::size_t i = first_option; i < pieces.size(); ++i) {
    std::size_t eq = pieces[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pieces[i].substr(0, eq);
    std::string_view value = pieces[i].substr(eq + 1);
    if (key.ends_with("host")) host = std::string(value);
    if (key.ends_with("url")) path = std::string(value);
  }
  if (!host) return std::nullopt;
  // Both go into the request head as they are; a line break would let the
  // link add headers or requests of its own.
  if (has_control_char(*host) || has_control_char(path)) return std::nullopt;
  return ObfsHttpOptions{.path = std::move(path), .host = std::move(*host)};
}

void plugin_opts_insert(AnyTlsStringMap& map, std::string_view key, std::string_view value) {
  map.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace zelmio::core::outbound
