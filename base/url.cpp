#include "base/url.h"

#include "base/ip_text.h"
#include "base/utf8.h"

namespace zelmio::base {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-encode sets of the standard, on bytes: a byte of a multi-byte
// UTF-8 sequence is above 0x7E and so always encoded, as the standard's UTF-8
// percent-encoding does code point by code point.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Pred>
std::string percent_encode(std::string_view text, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::expected<std::string, UrlError> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::unexpected(UrlError::InvalidIpv6Address);
    auto ip = parse_ipv6_text(text.substr(1, text.size() - 2));
    if (!ip) return std::unexpected(UrlError::InvalidIpv6Address);
    return "[" + format_ipv6(*ip) + "]";
  }
  for (char c : text) {
    if (is_forbidden_host_char(c)) return std::unexpected(UrlError::InvalidHostCharacter);
  }
  return percent_encode(text, in_c0_control_set);
}

std::expected<std::optional<std::uint16_t>, UrlError> parse_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(UrlError::InvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(UrlError::InvalidPort);
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

// Strips leading and trailing C0 controls and blanks, and drops every tab and
// line break, as the standard does before it parses.
std::string clean_input(std::string_view input) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Takes the authority off the front of what follows "//": it ends at the
// first "/", "?" or "#"; under the non-special rules a backslash is no delimiter.
std::string_view take_authority(std::string_view& rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  return authority;
}

// The last "@" ends the user information; earlier ones belong to it.
std::optional<std::string_view> take_userinfo(std::string_view& authority) {
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = authority.substr(0, at);
  authority.remove_prefix(at + 1);
  return userinfo;
}

}  // namespace

std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidHostCharacter: return "invalid host character";
    case UrlError::InvalidPort: return "invalid port number";
  }
  return "invalid URL";
}

std::expected<Url, UrlError> parse_url(std::string_view input) {
  const std::string text = clean_input(input);
  std::string_view rest = text;

  std::size_t slen = scheme_length(rest);
  if (slen == 0) return std::unexpected(UrlError::RelativeUrlWithoutBase);
  Url url;
  url.scheme.assign(rest.substr(0, slen));
  for (auto& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  rest.remove_prefix(slen + 1);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = take_authority(rest);
    if (auto userinfo = take_userinfo(authority)) {
      std::size_t colon = userinfo->find(':');
      url.username = percent_encode(userinfo->substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) {
        url.password = percent_encode(userinfo->substr(colon + 1), in_userinfo_set);
      }
    }

    // The port starts at the first ":" outside brackets.
    std::size_t host_end = 0;
    bool in_brackets = false;
    for (; host_end < authority.size(); ++host_end) {
      char c = authority[host_end];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
    }
    auto host = parse_host(authority.substr(0, host_end));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (host_end < authority.size()) {
      auto port = parse_port(authority.substr(host_end + 1));
      if (!port) return std::unexpected(port.error());
      url.port = *port;
    }
  }

  std::size_t path_end = rest.find_first_of("?#");
  url.path = percent_encode(rest.substr(0, path_end), in_path_set);
  rest.remove_prefix(std::min(path_end, rest.size()));
  if (rest.starts_with('?')) {
    std::size_t q_end = rest.find('#');
    url.query = percent_encode(rest.substr(1, q_end == std::string_view::npos ? q_end : q_end - 1), in_query_set);
    rest.remove_prefix(std::min(q_end, rest.size()));
  }
  if (rest.starts_with('#')) {
    url.fragment = percent_encode(rest.substr(1), in_fragment_set);
  }
  return url;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (auto& c : plus) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus));
  };
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(decode(key), decode(value));
  }
  return pairs;
}

std::string redact_link(std::string_view link) {
  std::size_t slen = scheme_length(link);
  std::string out;
  std::string_view rest = link;
  bool legacy_ss = false;
  if (slen > 0) {
    std::string_view scheme = link.substr(0, slen);
    legacy_ss = scheme.size() == 2 && (scheme[0] | 0x20) == 's' && (scheme[1] | 0x20) == 's';
    out.append(link.substr(0, slen + 1));
    rest.remove_prefix(slen + 1);
  }
  if (slen > 0 && rest.starts_with("//")) {
    out += "//";
    rest.remove_prefix(2);
    std::string_view authority = take_authority(rest);
    if (take_userinfo(authority)) {
      out += "***@";
      out.append(authority);
    } else if (legacy_ss && !authority.empty()) {
      out += "***";
    } else {
      out.append(authority);
    }
  } else {
    // Not a URL with an authority: whatever stands before an "@" may still be
    // a user name and password.
    std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
      out += "***";
      rest.remove_prefix(at);
    }
  }
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q));
  out += "?***";
  std::size_t hash = rest.find('#', q);
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

}  // namespace zelmio::base
