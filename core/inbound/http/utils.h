#pragma once
// How the HTTP proxy reads a request and prepares it and its response for
// forwarding: the destination a request target or Host header names, the
// keep-alive decision of a message, the hop-by-hop headers that never pass
// the proxy, and the two bare refusals of the inbound. Plain routines over
// the parts of a Beast message; none does I/O and none fails: a routine that
// cannot give a result gives none and leaves its input as it was.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "core/common/address.h"

namespace zelmio::core::inbound::http {

namespace beast_http = boost::beast::http;

// A request target split into its parts. Standard schemes are kept as the
// lower-case texts "http" and "https", any other as written.
struct RequestUri {
  std::optional<std::string> scheme;
  struct Authority {
    std::string text;  // as written, user information included
    std::string host;  // as written, brackets of an IPv6 literal included
    std::optional<std::uint16_t> port;
  };
  std::optional<Authority> authority;
  std::string path_and_query;  // "" for the authority form

  // The target text a request line carries.
  std::string to_string() const;
};

// Origin form ("/p?q"), asterisk ("*"), absolute form ("http://h:1/p") and
// authority form ("h:1"). Nothing for any other text: characters outside
// those a URI allows, an empty or malformed host, a port that is not a
// number of 0..65535.
std::optional<RequestUri> parse_request_uri(std::string_view target);

// host [":" port], optionally behind user information and "@"; the same
// character and port rules as above.
std::optional<RequestUri::Authority> parse_authority(std::string_view text);

// The destination an authority names: its port, else 80 for no scheme and
// "http", 443 for "https" and none at all for another scheme; a bracketed
// host must be an IPv6 address, a dotted quad of at most 15 bytes is an IPv4
// address, any other host (the empty one too) a domain name as written.
std::optional<common::Address> http_authority_addr(const std::optional<std::string>& scheme,
                                                   const RequestUri::Authority& authority);

// The destination of a target with an authority; none without one.
std::optional<common::Address> http_host_addr(const RequestUri& uri);

// For an origin-form request: the destination of its first Host header
// (visible ASCII and TAB only, a valid authority), and the request's target
// rewritten in absolute form ("http" unless the target had a scheme) in uri
// and in request. Both stay untouched when there is none.
template <class Body>
std::optional<common::Address> http_rebuild_uri(beast_http::request<Body>& request, RequestUri& uri);

// The request target an origin server is sent (RFC 9112, 3.2.1): the
// target's path and query, "/" for an empty path ("/?q" for a bare query);
// "*" as it came, and for an OPTIONS whose absolute target has neither
// path nor query, which asks about the whole server (3.2.4).
std::string http_origin_form(beast_http::verb method, const RequestUri& uri);

// The Host value an authority names: host and port as the client wrote
// them, without user information (RFC 9112, 3.2.2).
std::string_view http_authority_host(const RequestUri::Authority& authority);

// Readies a forwarded request for its origin: its target in origin form,
// and, when the client wrote the target with an authority (absolute form),
// that authority as the one Host header in place of whatever Host it sent.
// A Host the client already wrote exactly so is left as it stands.
template <class Body>
void http_target_for_origin(beast_http::request<Body>& request, const RequestUri& uri, bool client_gave_authority);

// The keep-alive verdict of one header's values, in arrival order: "close"
// as a whole value says no, a comma-separated piece "keep-alive" says yes,
// the last value that decides wins; none when none decides.
std::optional<bool> http_keep_alive_value(const std::vector<std::string_view>& values);

// Whether the message asks for a persistent connection: the version's
// default (yes from HTTP/1.1 on), then Proxy-Connection when proxy is set,
// then Connection.
bool http_check_keep_alive(unsigned version, const beast_http::fields& headers, bool proxy);

// The names listed in the values (whole-value "close" and values with bytes
// outside visible ASCII and TAB skipped), empty pieces included.
std::vector<std::string> http_connection_tokens(const std::vector<std::string_view>& values);

// Removes the headers named in Connection and Proxy-Connection, then every
// header of the nine hop-by-hop names (Keep-Alive, Transfer-Encoding, TE,
// Connection, Trailer, Upgrade, Proxy-Authorization, Proxy-Authenticate,
// Proxy-Connection).
void http_strip_hop_headers(beast_http::fields& headers);

// Writes the keep-alive decision back: HTTP/1.1 and later say only "close",
// HTTP/1.0 and earlier only "keep-alive"; a set value replaces every earlier
// one.
void http_apply_keep_alive(unsigned version, beast_http::fields& headers, bool keep_alive);

// The inbound's own refusals: HTTP/1.1, no headers, empty body.
beast_http::response<beast_http::empty_body> http_bad_request();
beast_http::response<beast_http::empty_body> http_internal_error();

// Every value of one header, in arrival order.
std::vector<std::string_view> header_values(const beast_http::fields& headers, std::string_view name);

// True when every byte is TAB or visible ASCII (0x20-0x7E).
bool is_visible_text(std::string_view value);

template <class Body>
std::optional<common::Address> http_rebuild_uri(beast_http::request<Body>& request, RequestUri& uri) {
  auto host = request.find(beast_http::field::host);
  if (host == request.end() || !is_visible_text(host->value())) return std::nullopt;
  auto authority = parse_authority(host->value());
  if (!authority) return std::nullopt;
  auto addr = http_authority_addr(uri.scheme, *authority);
  if (!addr) return std::nullopt;
  if (!uri.scheme) uri.scheme = "http";
  uri.authority = std::move(*authority);
  request.target(uri.to_string());
  return addr;
}

template <class Body>
void http_target_for_origin(beast_http::request<Body>& request, const RequestUri& uri, bool client_gave_authority) {
  request.target(http_origin_form(request.method(), uri));
  if (!client_gave_authority || !uri.authority) return;
  const auto host = http_authority_host(*uri.authority);
  auto [first, last] = request.equal_range(beast_http::field::host);
  if (first != last && std::next(first) == last && first->value() == host) return;
  request.set(beast_http::field::host, host);
}

}  // namespace zelmio::core::inbound::http
