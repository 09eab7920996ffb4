/*
 * Checks proxy parsing and selection without touching the real environment or system settings.
 * Variables come from a map behind the lookup callback, and Internet Settings are built by hand.
 * Most checks go through for_target, so loading and matching are tested together, with null
 * meaning a direct connection.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/common/http/proxy.h"

namespace zelmio::core::common::http {
namespace {

ProxySettings from(std::map<std::string, std::string> env) {
  // Capturing env by reference is fine because the lookup is used only during this call.
  return proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxySettings, ReadsEachSchemeWithDefaultsAndCredentials) {
  // A case without a scheme expects parse_proxy to reject the value: an unsupported scheme, a
  // missing host, or nothing but blanks. In the socks5h case "%40" and "%3A" must come out as "@"
  // and ":" without moving the split between user, password and host.
  struct Case {
    std::string value;
    std::optional<ProxyScheme> scheme;
    std::string host;
    std::uint16_t port;
    std::string user, pass;
  } cases[] = {
      {"http://127.0.0.1:3128", ProxyScheme::Http, "127.0.0.1", 3128, "", ""},
      {"127.0.0.1:3128", ProxyScheme::Http, "127.0.0.1", 3128, "", ""},  // no scheme: http
      {"https://Proxy.Test", ProxyScheme::Https, "proxy.test", 443, "", ""},
      {"socks5://[::1]", ProxyScheme::Socks5, "::1", 1080, "", ""},
      {"socks5h://u%40x:p%3Aw@h:9", ProxyScheme::Socks5h, "h", 9, "u@x", "p:w"},
      {"ftp://h:21", std::nullopt, "", 0, "", ""},
      {"http://:80", std::nullopt, "", 0, "", ""},
      {"   ", std::nullopt, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parse_proxy(c.value);
    // Must be an ASSERT: the checks below dereference both optionals, and this establishes that
    // they are set or empty together.
    ASSERT_EQ(p.has_value(), c.scheme.has_value()) << c.value;
    if (!p) continue;
    EXPECT_EQ(p->scheme, *c.scheme) << c.value;
    EXPECT_EQ(p->host, c.host) << c.value;
    EXPECT_EQ(p->port, c.port) << c.value;
    EXPECT_EQ(p->username, c.user) << c.value;
    EXPECT_EQ(p->password, c.pass) << c.value;
  }
}

TEST(ProxySettings, ChoosesByTargetSchemeWithAllProxyAsFallbackAndNoProxy) {
  auto s = from({{"ALL_PROXY", "socks5h://all:1"},
                 {"HTTPS_PROXY", "http://upper:2"},
                 {"https_proxy", "http://lower:3"},  // the lower-case name wins
                 {"no_proxy", " .internal.test, 10.0.0.1:8080 ,localhost"}});
  // Stops the test before the next line would dereference null.
  ASSERT_NE(s.for_target("https", "api.test"), nullptr);
  EXPECT_EQ(s.for_target("https", "api.test")->host, "lower");
  ASSERT_NE(s.for_target("http", "api.test"), nullptr);
  // HTTP_PROXY is not set, so http targets fall back to ALL_PROXY.
  EXPECT_EQ(s.for_target("http", "api.test")->host, "all");
  // Covers the blanks around entries, the leading dot that also admits the bare name, the dropped
  // ":8080" and a host given in upper case.
  for (const char* host : {"internal.test", "a.b.internal.test", "10.0.0.1", "LOCALHOST"}) {
    EXPECT_EQ(s.for_target("https", host), nullptr) << host;
  }
  // Near misses: no dot before the suffix, an address that merely starts like the entry, and the
  // entry at the front of the host instead of its end.
  for (const char* host : {"xinternal.test", "10.0.0.10", "localhost.evil"}) {
    EXPECT_NE(s.for_target("https", host), nullptr) << host;
  }
  EXPECT_EQ(from({{"NO_PROXY", "*"}, {"HTTP_PROXY", "h:1"}}).for_target("http", "x"), nullptr);
  EXPECT_EQ(from({}).for_target("https", "x"), nullptr);
  // A value with an unknown scheme leaves no proxy, and there is no ALL_PROXY to take over.
  EXPECT_EQ(from({{"HTTPS_PROXY", "bogus://x"}}).for_target("https", "x"), nullptr);
}

// Flattens a lookup result into one string, so a table row can state scheme, credentials, host and
// port, or "direct", in a single comparison.
std::string described(const ProxyConfig* p) {
  if (p == nullptr) return "direct";
  const char* scheme = p->scheme == ProxyScheme::Http    ? "http"
                       : p->scheme == ProxyScheme::Https ? "https"
                       : p->scheme == ProxyScheme::Socks5 ? "socks5"
                                                          : "socks5h";
  return std::string(scheme) + "://" + (p->username.empty() ? "" : p->username + ":" + p->password + "@") + p->host +
         ":" + std::to_string(p->port);
}

TEST(ProxySettings, InternetSettingsServerForms) {
  struct Case {
    const char* name;
    platform::InternetProxySettings internet;
    std::string http, https;  // the proxy each target scheme gets
  };
  // The key names the target's scheme, not how the proxy is spoken to: "https=h2" yields an http
  // proxy and hence port 80. The ftp entry is ignored, and "http=:80" has no host, so http targets
  // go direct while the https entry still counts.
  const Case cases[] = {
      {"one proxy for every target", {true, "proxy.test:3128", ""}, "http://proxy.test:3128", "http://proxy.test:3128"},
      {"switched off", {false, "proxy.test:3128", ""}, "direct", "direct"},
      {"enabled without a server", {true, "", ""}, "direct", "direct"},
      {"per scheme, spaces and case",
       {true, " HTTP=h1:1 ; https=h2:2;ftp=f:21", ""},
       "http://h1:1",
       "http://h2:2"},
      {"socks serves what the others leave", {true, "http=h1:1;socks=s:1080", ""}, "http://h1:1", "socks5://s:1080"},
      {"socks alone", {true, "socks=10.0.0.9:9050", ""}, "socks5://10.0.0.9:9050", "socks5://10.0.0.9:9050"},
      {"credentials keep their case", {true, "https=User:PassWord@h2:2", ""}, "direct", "http://User:PassWord@h2:2"},
      {"an entry that does not parse", {true, "http=:80;https=h2", ""}, "direct", "http://h2:80"},
  };
  for (const auto& c : cases) {
    auto s = proxy_settings_from(c.internet);
    EXPECT_EQ(described(s.for_target("http", "example.test")), c.http) << c.name;
    EXPECT_EQ(described(s.for_target("https", "example.test")), c.https) << c.name;
  }
}

TEST(ProxySettings, InternetSettingsBypassPatterns) {
  auto s = proxy_settings_from(
      platform::InternetProxySettings{true, "p:1", "*.Corp.test; 10.1.*;<local>;[fd00::1]:443;exact.test:8080"});
  // Each host meets a different pattern or spelling: "intranet" falls under "<local>", and the
  // last two match because brackets and ports were removed from their patterns on loading.
  for (const char* host : {"a.corp.test", "x.y.CORP.test", "10.1.2.3", "intranet", "fd00::1", "exact.test"}) {
    EXPECT_EQ(s.for_target("https", host), nullptr) << host;
  }
  // "*.corp.test" wants a label before the dot; "<local>" only dotless names.
  for (const char* host : {"corp.test", "xcorp.test", "10.10.2.3", "110.1.2.3", "intranet.test", "::1", "fd00::10"}) {
    EXPECT_NE(s.for_target("https", host), nullptr) << host;
  }
  EXPECT_EQ(proxy_settings_from(platform::InternetProxySettings{true, "p:1", "*"}).for_target("http", "any.test"),
            nullptr);
}

}  // namespace
}  // namespace zelmio::core::common::http
