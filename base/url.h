#pragma once
// The part of the WHATWG URL Standard that line and backend links need:
// links of non-special schemes ("ss", "atls", "enc", ...) with an authority
// (user information, host, port), a path, a query and a fragment, plus the
// application/x-www-form-urlencoded reading of a query.
//
// Differences from the full standard, none of which a link of ours meets:
// every scheme is parsed with the rules of non-special schemes (no IDNA, no
// IPv4 number forms, no default ports, "\" is an ordinary character), the
// path is kept as written apart from percent-encoding (no dot segments are
// resolved), and an authority whose host is empty parses with an empty host
// instead of failing, so that link readers can report the missing host in
// their own words.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmio::base {

enum class UrlError : std::uint8_t {
  RelativeUrlWithoutBase,  // no scheme
  InvalidIpv6Address,
  InvalidHostCharacter,
  InvalidPort,
};

// Short lower-case description, e.g. "invalid port number".
std::string_view url_error_text(UrlError e);

struct Url {
  std::string scheme;  // lower-cased
  // User name and password as the URL holds them: characters of the userinfo
  // percent-encode set are escaped, escapes already written stay as written.
  // Empty when absent.
  std::string username;
  std::string password;
  // Absent without an authority. An IPv6 host is in brackets and in its
  // canonical form; any other host is kept as written, with control and
  // non-ASCII bytes percent-encoded. May be empty (see above).
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_host() const { return host.has_value() && !host->empty(); }
};

[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input);

// Length of the scheme at the start of text ("ss" in "ss://..."), or 0 when
// the text does not begin with a scheme followed by ":".
std::size_t scheme_length(std::string_view text);

// Replaces every "%" followed by two hex digits by that byte; any other byte,
// a lone "%" included, stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);

// Pairs of an application/x-www-form-urlencoded text, in order: pieces between
// "&" (empty ones skipped), split at the first "=" (no "=": empty value), "+"
// read as a blank, percent-decoded, and invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// A link made fit for logs, events and reports: user information becomes
// "***", a query becomes "***" (plugin options carry passwords), and the
// authority of an "ss" link without "@" (the legacy form, whose host is the
// base64 of the credentials) becomes "***". Works on any text, URL or not.
std::string redact_link(std::string_view link);

}  // namespace zelmio::base
