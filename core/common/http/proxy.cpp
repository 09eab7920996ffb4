/*
 * Turns textual proxy settings into parsed proxies and picks one for a given target. Both
 * proxy_settings_from overloads split their input with the helpers here, hand single values to
 * parse_proxy and fill a ProxySettings; for_target then reads it. Names are lower-cased on both
 * sides, when settings are loaded and when a host is looked up, so the matchers can compare bytes.
 * system_proxy_settings tries the environment first and reads the platform's settings when that
 * yields no proxy.
 */
#include "core/common/http/proxy.h"

#include <algorithm>
#include <cstdlib>

#include "base/url.h"

namespace zelmio::core::common::http {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 0x7f may be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An empty value counts as unset, so an empty lower-case variable still lets the upper-case one
// through.
std::optional<std::string> env_either(const EnvLookup& lookup, std::string_view upper) {
  if (auto v = lookup(lower(upper)); v && !v->empty()) return v;
  if (auto v = lookup(upper); v && !v->empty()) return v;
  return std::nullopt;
}

bool host_matches(std::string_view host, std::string_view entry) {
  if (entry == "*") return true;
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The size test keeps the index from wrapping below zero. The dot test demands a label boundary:
  // for "xinternal.test" and "internal.test" the index is 14 - 13 - 1 = 0, which holds 'x', so
  // there is no match.
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

// A ProxyOverride pattern: "*" matches any run of characters, dots included.
bool glob_matches(std::string_view host, std::string_view pattern) {
  // star is the last "*" seen and resume the host position up to which it has swallowed text. On a
  // mismatch that star takes one more character and matching restarts behind it. For "a.b.b" and
  // "*.b", the first ".b" uses up the pattern too early, so the star grows until it covers "a.b".
  std::size_t h = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (p < pattern.size() && pattern[p] == host[h]) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view host, std::string_view pattern) {
  // The colon test keeps IPv6 literals such as "::1", which have no dot either, from counting as
  // local names.
  if (pattern == "<local>") return host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos;
  return glob_matches(host, pattern);
}

std::vector<std::string> split_list(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto at = text.find(sep);
    // Without a separator at is npos, and substr then yields the whole rest.
    auto one = trim(text.substr(0, at));
    if (!one.empty()) out.emplace_back(one);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

std::string_view strip_port(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  }
  // One colon: host:port. More: a bare IPv6 address.
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return entry.substr(0, colon);
  }
  return entry;
}

}  // namespace

std::optional<ProxyConfig> parse_proxy(std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  std::string text(value);
  // The scheme has to be there before parsing, as the port default below depends on it.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = base::parse_url(text);
  if (!url || !url->has_host()) return std::nullopt;
  ProxyConfig p;
  std::uint16_t default_port = 0;
  if (url->scheme == "http") {
    p.scheme = ProxyScheme::Http;
    default_port = 80;
  } else if (url->scheme == "https") {
    p.scheme = ProxyScheme::Https;
    default_port = 443;
  } else if (url->scheme == "socks5") {
    p.scheme = ProxyScheme::Socks5;
    default_port = 1080;
  } else if (url->scheme == "socks5h") {
    p.scheme = ProxyScheme::Socks5h;
    default_port = 1080;
  } else {
    return std::nullopt;
  }
  p.host = strip_brackets(lower(*url->host));
  p.port = url->port.value_or(default_port);
  // Decoding comes after the URL is split, so an encoded "@" or ":" stays part of the credentials.
  p.username = base::percent_decode(url->username);
  p.password = base::percent_decode(url->password);
  return p;
}

// The pointer refers into this object and holds only while the object lives unchanged. A scheme
// other than exactly "https" gets the http proxy; host may be a bracketed IPv6 address but carries
// no port.
const ProxyConfig* ProxySettings::for_target(std::string_view scheme, std::string_view host) const {
  const auto& chosen = scheme == "https" ? https : http;
  if (!chosen) return nullptr;
  std::string h = strip_brackets(lower(host));
  for (const auto& entry : no_proxy) {
    // no_proxy entries keep their port until here, whereas bypass patterns lose theirs on loading.
    if (host_matches(h, strip_port(entry))) return nullptr;
  }
  for (const auto& pattern : bypass) {
    if (bypassed(h, pattern)) return nullptr;
  }
  return &*chosen;
}

ProxySettings proxy_settings_from(const EnvLookup& lookup) {
  ProxySettings s;
  std::optional<ProxyConfig> all;
  if (auto v = env_either(lookup, "ALL_PROXY")) all = parse_proxy(*v);
  if (auto v = env_either(lookup, "HTTP_PROXY")) s.http = parse_proxy(*v);
  if (auto v = env_either(lookup, "HTTPS_PROXY")) s.https = parse_proxy(*v);
  // A specific variable that did not parse is empty here as well, so ALL_PROXY also steps in for
  // it.
  if (!s.http) s.http = all;
  if (!s.https) s.https = all;
  if (auto v = env_either(lookup, "NO_PROXY")) {
    for (const auto& entry : split_list(*v, ',')) s.no_proxy.push_back(lower(entry));
  }
  return s;
}

ProxySettings proxy_settings_from(const platform::InternetProxySettings& internet) {
  ProxySettings s;
  if (!internet.enabled) return s;
  // An "=" anywhere in the text selects the per-scheme form.
  if (internet.server.find('=') == std::string::npos) {
    s.http = s.https = parse_proxy(internet.server);
  } else {
    std::optional<ProxyConfig> socks;
    for (const auto& entry : split_list(internet.server, ';')) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      // Only the key is lower-cased; the value may hold credentials, whose case counts.
      auto kind = lower(trim(std::string_view(entry).substr(0, eq)));
      auto value = trim(std::string_view(entry).substr(eq + 1));
      if (kind == "http") {
        s.http = parse_proxy(value);
      } else if (kind == "https") {
        s.https = parse_proxy(value);
      } else if (kind == "socks" && !value.empty()) {
        // parse_proxy would take a bare value for an http proxy, so the SOCKS5 scheme is put in
        // front.
        socks = parse_proxy(value.find("://") == std::string_view::npos ? "socks5://" + std::string(value)
                                                                          : std::string(value));
      }
    }
    // Filled in after the loop, so the place of the socks entry in the list does not matter.
    if (!s.http) s.http = socks;
    if (!s.https) s.https = socks;
  }
  // strip_port's view points into the temporary from lower, which lives until the end of this
  // statement; emplace_back has copied the text by then.
  for (const auto& pattern : split_list(internet.bypass, ';')) s.bypass.emplace_back(strip_port(lower(pattern)));
  return s;
}

ProxySettings system_proxy_settings() {
  auto env = proxy_settings_from([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  // One proxy from the environment is enough to skip the Internet Settings: with just HTTP_PROXY
  // set, https targets go direct.
  if (env.http || env.https) return env;
  auto internet = platform::internet_proxy_settings();
  if (!internet) return env;
  auto s = proxy_settings_from(*internet);
  // NO_PROXY still names hosts the user wants reached directly.
  s.no_proxy = std::move(env.no_proxy);
  return s;
}

}  // namespace zelmio::core::common::http
