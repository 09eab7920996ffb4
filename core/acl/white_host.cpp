#include "core/acl/white_host.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <idn2.h>

#include "base/url.h"
#include "base/utf8.h"
#include "core/acl/text.h"

namespace zelmio::core::acl {

namespace {

struct Scheme {
  std::string_view name;
  std::uint16_t port;
};
// Schemes whose hosts are domains rather than opaque texts, with their ports.
constexpr Scheme kSpecialSchemes[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
constexpr std::uint16_t kFallbackPort = 80;

const Scheme* special_scheme(std::string_view name) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A special URL may write its authority after any run of "/" and "\", and
// "\" delimits like "/"; rewrite it into the "scheme://" form.
std::string canonical_special_form(std::string_view scheme, std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out(scheme);
  out += "://";
  for (char c : rest) out += c == '\\' ? '/' : c;
  return out;
}

// One part of a host that ends in a number: decimal, octal with a leading
// "0", or hexadecimal with "0x"; nothing for any other text.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    unsigned d;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > (1ull << 40)) v = 1ull << 40;  // past any valid value; keeps the sum from wrapping
  }
  return v;
}

std::vector<std::string_view> host_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = host_parts(host);
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// Nothing when a host that ends in a number is no IPv4 address: such a
// URL does not parse.
std::optional<base::Ipv4Octets> parse_url_ipv4(std::string_view host) {
  auto parts = host_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return base::Ipv4Octets{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain)) return ascii_lower(domain);
  char* out = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK) return std::nullopt;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// The host of a special URL, as that URL's parser reads it.
std::optional<common::Address> special_host(std::string_view written, std::uint16_t port) {
  if (written.starts_with('[')) return std::nullopt;  // IPv6: not taken as a white host
  std::string domain = base::percent_decode(written);
  if (domain.empty() || !base::is_valid_utf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto ip = parse_url_ipv4(*ascii);
    if (!ip) return std::nullopt;
    return common::Address(common::SocketAddrV4{*ip, port});
  }
  return common::Address(common::DomainName{std::move(*ascii), port});
}

}  // namespace

std::optional<common::Address> white_host_from_url(std::string_view input) {
  // As a URL parser does first: leading and trailing C0 controls and blanks
  // go, and so does every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view text = cleaned;
  std::size_t slen = base::scheme_length(text);
  if (slen == 0) return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, slen));
  if (const Scheme* special = special_scheme(scheme)) {
    auto url = base::parse_url(canonical_special_form(scheme, text.substr(slen + 1)));
    if (!url || !url->has_host()) return std::nullopt;
    return special_host(*url->host, url->port.value_or(special->port));
  }
  auto url = base::parse_url(text);
  if (!url || !url->has_host() || url->host->starts_with('[')) return std::nullopt;
  return common::Address(common::DomainName{*url->host, url->port.value_or(kFallbackPort)});
}

Policy match_white_host(const WhiteHostSet& set, const common::Address& destination) {
  if (set.empty()) return Policy::NoMatch;
  return set.contains(destination) ? Policy::Direct : Policy::NoMatch;
}

}  // namespace zelmio::core::acl
