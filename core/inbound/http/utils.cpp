/*
 * Splits a request target into scheme, authority and path, turns the authority into an address to
 * open, and decides which headers and which keep-alive state pass from one hop to the next.
 * Nothing here keeps state between calls, and a target that breaks the syntax gives nullopt.
 * parse_request_uri builds the RequestUri that http_host_addr and http_origin_form read. For
 * headers the order matters: http_check_keep_alive reads Connection and Proxy-Connection,
 * http_strip_hop_headers removes them, and http_apply_keep_alive writes the decision back, so the
 * strip belongs between the other two.
 */
#include "core/inbound/http/utils.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/beast/core/string.hpp>

#include "base/ip_text.h"

namespace zelmio::core::inbound::http {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved, sub-delims, ':' and '@': what user information, a host name
// and a port may hold besides percent escapes.
bool is_authority_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  static constexpr std::string_view kOther = "-._~!$&'()*+,;=:@";
  return kOther.find(c) != std::string_view::npos;
}

// Judges characters, not structure, which parse_authority does afterwards. A percent sign needs
// two hex digits behind it: "%41" passes, "%4" does not. Escapes are only checked, so they stay
// encoded in the stored text.
bool valid_authority_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '[' || c == ']') continue;  // placement is checked with the host
    if (!is_authority_char(c)) return false;
  }
  return true;
}

// Path and query: visible ASCII without the fragment mark.
bool valid_path_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '#'; });
}

// Five digits at most keep the number at 99999 or less, so from_chars cannot overflow and its
// result needs no check; the range test then refuses 65536 to 99999. Leading zeros are fine:
// "00080" gives 80.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  unsigned v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each comma-separated piece, trimmed, until f returns false. Empty pieces are passed
// too: "a,,b" gives "a", "" and "b", and an empty value gives one empty piece, so f must cope with
// them.
template <class F>
void for_each_piece(std::string_view value, F&& f) {
  for (;;) {
    auto comma = value.find(',');
    if (!f(trim(value.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// RFC 9110 token characters: what a header name is made of.
bool is_header_name(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || kOther.find(c) != std::string_view::npos; });
}

// 11 is Beast's number for HTTP/1.1. No field is set here, so a caller that needs Connection or a
// length has to add it.
beast_http::response<beast_http::empty_body> bare(beast_http::status status) {
  beast_http::response<beast_http::empty_body> res{status, 11};
  return res;
}

}  // namespace

// Uses the authority's full text, so user information and a port come back as they were written.
// Only the letter case of an http or https scheme may differ from what was parsed.
std::string RequestUri::to_string() const {
  std::string out;
  if (scheme) out += *scheme + "://";
  if (authority) out += authority->text;
  out += path_and_query;
  return out;
}

std::optional<RequestUri::Authority> parse_authority(std::string_view text) {
  if (!valid_authority_text(text)) return std::nullopt;
  RequestUri::Authority a;
  a.text = std::string(text);
  std::string_view rest = text;
  // User information ends at the last '@', so "user:pw@host:8080" leaves "host:8080" and the colon
  // in the password is not taken for a port's.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host; http_authority_addr tells an IPv6 literal by them and cuts
    // them off itself.
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: "::1" gives the port
    // text ":1", which parse_port rejects.
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = rest.substr(colon + 1);
    }
  }
  // Catches stray brackets, as in "a[b". A match means the host is not empty, so front() and
  // back() are valid.
  if (host.find_first_of("[]") != std::string_view::npos && (host.front() != '[' || host.back() != ']')) {
    return std::nullopt;
  }
  // "host:" names no port: the scheme's default applies.
  if (has_port && !port_text.empty()) {
    a.port = parse_port(port_text);
    if (!a.port) return std::nullopt;
  }
  a.host = std::string(host);
  return a;
}

std::optional<RequestUri> parse_request_uri(std::string_view target) {
  RequestUri uri;
  if (target.empty()) return std::nullopt;
  if (target == "*" || target.front() == '/') {
    if (!valid_path_text(target)) return std::nullopt;
    uri.path_and_query = std::string(target);
    return uri;
  }
  auto sep = target.find("://");
  // Without a well-formed scheme before "://" the target falls through to the authority form,
  // where a '/' is refused.
  if (sep != std::string_view::npos && sep > 0 && is_alpha(target[0]) &&
      std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(sep),
                  [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    std::string scheme(target.substr(0, sep));
    // Only these two are put in lower case, because http_authority_addr compares the scheme
    // exactly when it picks a default port.
    if (iequals(scheme, "http")) scheme = "http";
    if (iequals(scheme, "https")) scheme = "https";
    uri.scheme = std::move(scheme);
    target.remove_prefix(sep + 3);
    auto end = target.find_first_of("/?");
    auto authority = parse_authority(target.substr(0, end));
    if (!authority) return std::nullopt;
    uri.authority = std::move(*authority);
    if (end != std::string_view::npos) {
      auto rest = target.substr(end);
      if (!valid_path_text(rest)) return std::nullopt;
      uri.path_and_query = std::string(rest);
    }
    return uri;
  }
  // Authority form: the whole target is host and port.
  auto authority = parse_authority(target);
  if (!authority) return std::nullopt;
  uri.authority = std::move(*authority);
  return uri;
}

std::optional<common::Address> http_authority_addr(const std::optional<std::string>& scheme,
                                                   const RequestUri::Authority& authority) {
  std::uint16_t port = 0;
  if (authority.port) {
    // An explicit port wins whatever the scheme. Without one, a missing scheme counts as http, and
    // a scheme other than http or https gives no address.
    port = *authority.port;
  } else if (!scheme || *scheme == "http") {
    port = 80;
  } else if (*scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  const std::string& host = authority.host;
  if (!host.empty() && host.front() == '[') {
    auto ip = base::parse_ipv6_text(std::string_view(host).substr(1, host.size() - 2));
    if (!ip) return std::nullopt;
    return common::Address(common::SocketAddrV6{*ip, port, 0, 0});
  }
  if (host.size() <= 15) {
    if (auto ip = base::parse_ipv4_text(host)) return common::Address(common::SocketAddrV4{*ip, port});
  }
  return common::Address(common::DomainName{host, port});
}

std::string http_origin_form(beast_http::verb method, const RequestUri& uri) {
  const std::string& rest = uri.path_and_query;
  if (rest.empty()) return method == beast_http::verb::options && uri.authority ? "*" : "/";
  if (rest.front() == '?') return "/" + rest;
  return rest;
}

// Only user information is cut: "u:p@h:80" gives "h:80", port included. The view points into
// authority.text and must not outlive it.
std::string_view http_authority_host(const RequestUri::Authority& authority) {
  std::string_view text = authority.text;
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  return text;
}

std::optional<common::Address> http_host_addr(const RequestUri& uri) {
  if (!uri.authority) return std::nullopt;
  return http_authority_addr(uri.scheme, *uri.authority);
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The views point into the fields, so they must be used before those headers are changed or
// erased.
std::vector<std::string_view> header_values(const beast_http::fields& headers, std::string_view name) {
  std::vector<std::string_view> out;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->value());
  return out;
}

namespace {

// The keep-alive verdict of the values `each` yields, in arrival order.
template <class ForEachValue>
std::optional<bool> keep_alive_verdict(ForEachValue each) {
  // Stays empty when no value says anything, so the caller keeps its default. Otherwise the last
  // value that speaks wins: "keep-alive" followed by "close" gives false.
  std::optional<bool> result;
  each([&](std::string_view value) {
    if (!is_visible_text(value)) return;
    // "close" counts only as the whole value, whereas "keep-alive" is also found inside a list.
    if (iequals(value, "close")) {
      result = false;
      return;
    }
    for_each_piece(value, [&](std::string_view piece) {
      if (iequals(piece, "keep-alive")) {
        result = true;
        // Ends the pieces of this value only; later values are still read and may overturn the
        // result.
        return false;
      }
      return true;
    });
  });
  return result;
}

// Calls f with every value of the header, in arrival order, without
// gathering them first: this runs for every message that passes.
auto values_of(const beast_http::fields& headers, beast_http::field name) {
  // The lambda holds a reference to the headers, so it must be used while they live.
  return [&headers, name](auto&& f) {
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) f(it->value());
  };
}

// A name Beast does not know falls to the default and is dropped only if Connection names it.
bool is_hop_by_hop(beast_http::field name) {
  using F = beast_http::field;
  switch (name) {
    case F::keep_alive:
    case F::transfer_encoding:
    case F::te:
    case F::connection:
    case F::trailer:
    case F::upgrade:
    case F::proxy_authorization:
    case F::proxy_authenticate:
    case F::proxy_connection:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<bool> http_keep_alive_value(const std::vector<std::string_view>& values) {
  return keep_alive_verdict([&](auto&& f) {
    for (auto v : values) f(v);
  });
}

bool http_check_keep_alive(unsigned version, const beast_http::fields& headers, bool proxy) {
  // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 closes it. Connection is read
  // after Proxy-Connection, so it has the last word where both speak.
  bool keep = version >= 11;
  if (proxy) {
    if (auto v = keep_alive_verdict(values_of(headers, beast_http::field::proxy_connection))) keep = *v;
  }
  if (auto v = keep_alive_verdict(values_of(headers, beast_http::field::connection))) keep = *v;
  return keep;
}

std::vector<std::string> http_connection_tokens(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (auto value : values) {
    // A lone "close" is an option, not a header name, so it yields no token. Pieces may still be
    // empty or malformed; http_strip_hop_headers filters them.
    if (!is_visible_text(value) || iequals(value, "close")) continue;
    for_each_piece(value, [&](std::string_view piece) {
      out.emplace_back(piece);
      return true;
    });
  }
  return out;
}

void http_strip_hop_headers(beast_http::fields& headers) {
  // Most messages name nothing in Connection but "close" or "keep-alive";
  // the names are gathered only when the header is there at all.
  std::vector<std::string> named;
  // The names are copied into strings because the second pass erases the very fields they come
  // from, and views would dangle.
  for (const auto& f : headers) {
    if (f.name() != beast_http::field::connection && f.name() != beast_http::field::proxy_connection) continue;
    auto more = http_connection_tokens({f.value()});
    for (auto& name : more) {
      if (is_header_name(name)) named.push_back(std::move(name));
    }
  }
  // One pass over the fields, not one lookup per name.
  for (auto it = headers.begin(); it != headers.end();) {
    bool drop = is_hop_by_hop(it->name()) ||
                std::any_of(named.begin(), named.end(), [&](const std::string& n) { return iequals(n, it->name_string()); });
    // erase returns the field after the removed one, so the loop must not advance again in that
    // case.
    it = drop ? headers.erase(it) : std::next(it);
  }
}

void http_apply_keep_alive(unsigned version, beast_http::fields& headers, bool keep_alive) {
  // Writes only what differs from the version's default. An existing Connection field is not
  // removed when nothing is written, so a leftover "close" would contradict a kept HTTP/1.1
  // connection.
  if (version >= 11) {
    if (!keep_alive) headers.set(beast_http::field::connection, "close");
  } else if (keep_alive) {
    headers.set(beast_http::field::connection, "keep-alive");
  }
}

beast_http::response<beast_http::empty_body> http_bad_request() { return bare(beast_http::status::bad_request); }

beast_http::response<beast_http::empty_body> http_internal_error() {
  return bare(beast_http::status::internal_server_error);
}

}  // namespace zelmio::core::inbound::http
