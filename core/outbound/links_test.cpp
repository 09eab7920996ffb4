#include <gtest/gtest.h>

#include "core/outbound/links.h"

namespace zelmio::core::outbound {
namespace {

using common::Address;
using common::DomainName;
using common::SocketAddrV4;

const AnyTlsSettings& anytls(const OutboundSettings& s) { return std::get<AnyTlsSettings>(s); }

TEST(OutboundFromLink, DispatchesByTheExactPrefix) {
  struct Case {
    std::string link;
    std::string error;  // "" for success
  } cases[] = {
      {"ss:/x", "parse outbound setting err:not support protocol:ss:/x"},
      {"socks:/a@b", "parse outbound setting err:not support protocol:socks:***@b"},
      {"atls:cli:s3cret@h", "parse outbound setting err:not support protocol:atls:***@h"},
      {"socks://u:p@1.2.3.4:1080", "parse outbound setting err:todo"},
      {"SS://aes-128-gcm:pw@h:1", "parse outbound setting err:not support protocol:SS://***@h:1"},
      {"ss", "parse outbound setting err:not support protocol:ss"},
      {"", "parse outbound setting err:not support protocol:"},
      {"vmess://s3cret@host:443?id=s3cret#n", "parse outbound setting err:not support protocol:vmess://***@host:443?***#n"},
      {"atls", "parse outbound setting err:not support protocol:atls"},
      {"ss://aes-128-gcm:pw@h:1", ""},
      {"atls://c:pw@h?sni=s", ""},
  };
  for (const auto& c : cases) {
    auto r = outbound_from_link(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.link;
    } else {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error().kind(), OutboundError::Kind::UrlParseError);
      EXPECT_EQ(r.error().display(), c.error) << c.link;
      EXPECT_EQ(r.error().display().find("s3cret"), std::string::npos);
    }
  }
}

TEST(OutboundFromLink, ShadowsocksErrorsPassUnchanged) {
  auto r = outbound_from_link("ss://aes-128-gcm:s3cret@");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "parse outbound setting err:miss host");
  auto ok = outbound_from_link("ss://aes-128-gcm:pw@1.2.3.4");
  ASSERT_TRUE(ok);
  const auto& ss = std::get<shadowsocks::ShadowsocksServerConfig>(*ok);
  EXPECT_EQ(ss.address, Address(SocketAddrV4{{1, 2, 3, 4}, 8388}));
  EXPECT_FALSE(ss.connect_timeout);
}

TEST(AnyTlsLink, ReadsEveryField) {
  struct Case {
    const char* link;
    const char* client;
    const char* password;
    const char* sni;
    std::optional<std::vector<std::string>> alpn;
    Address server;
  } cases[] = {
      {"atls://cli:pw@example.com?sni=s", "cli", "pw", "s", {}, DomainName{"example.com", 443}},
      {"atls://:pw@example.com?sni=s", "zelmio/1.0.00", "pw", "s", {}, DomainName{"example.com", 443}},
      {"atls://%FF:pw@example.com?sni=s", "zelmio/1.0.00", "pw", "s", {}, DomainName{"example.com", 443}},
      {"atls://z%C3%BC:pw@h?sni=s", "z\xC3\xBC", "pw", "s", {}, DomainName{"h", 443}},
      {"atls://c:pw@h:8443?sni=a&sni=b", "c", "pw", "b", {}, DomainName{"h", 8443}},
      // The password stays exactly as the URL holds it.
      {"atls://c:p%41w@h?sni=s", "c", "p%41w", "s", {}, DomainName{"h", 443}},
      {"atls://c:p=w@h?sni=s", "c", "p%3Dw", "s", {}, DomainName{"h", 443}},
      {"atls://c:pw@h?sni=a%2Eb", "c", "pw", "a.b", {}, DomainName{"h", 443}},
      {"atls://c:pw@h?sni=a+b", "c", "pw", "a b", {}, DomainName{"h", 443}},
      {"atls://c:pw@h?alpn=h2,,http/1.1&sni=s&x=y",
       "c",
       "pw",
       "s",
       std::vector<std::string>{"h2", "", "http/1.1"},
       DomainName{"h", 443}},
      {"atls://c:pw@h?alpn=&sni=s", "c", "pw", "s", std::vector<std::string>{""}, DomainName{"h", 443}},
      {"atls://c:pw@1.2.3.4:1?sni=s", "c", "pw", "s", {}, SocketAddrV4{{1, 2, 3, 4}, 1}},
  };
  for (const auto& c : cases) {
    auto r = outbound_from_link(c.link);
    ASSERT_TRUE(r) << c.link << ": " << r.error().display();
    const auto& a = anytls(*r);
    EXPECT_EQ(a.client, c.client) << c.link;
    EXPECT_EQ(a.password.get(), c.password) << c.link;
    EXPECT_EQ(a.sni, c.sni) << c.link;
    EXPECT_EQ(a.alpn, c.alpn) << c.link;
    EXPECT_EQ(a.server, c.server) << c.link;
  }
  EXPECT_EQ(kDefaultAnyTlsClient.size(), 13u);
  EXPECT_NE(kDefaultAnyTlsClient.find('/'), std::string_view::npos);
}

TEST(AnyTlsLink, EveryErrorAndNoSecretInIt) {
  struct Case {
    const char* link;
    const char* message;
  } cases[] = {
      {"atls://cli:s3cret@h:99999?sni=s", "url:atls://***@h:99999?***,err:invalid port number"},
      {"atls://cli:s3cret@[::1?sni=s", "url:atls://***@[::1?***,err:invalid IPv6 address"},
      {"atls://cli@h?sni=s", "no password"},
      {"atls://cli:@h?sni=s", "no password"},
      {"atls://cli:s3cret@?sni=s", "miss host"},
      {"atls://cli:s3cret@:443?sni=s", "miss host"},
      {"atls://cli:s3cret@h?alpn=h2", "sni must"},
      {"atls://cli:s3cret@h", "sni must"},
  };
  for (const auto& c : cases) {
    auto r = outbound_from_link(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().kind(), OutboundError::Kind::UrlParseError);
    EXPECT_EQ(r.error().message(), c.message) << c.link;
    EXPECT_EQ(r.error().display().find("s3cret"), std::string::npos) << c.link;
    EXPECT_EQ(r.error().debug().find("s3cret"), std::string::npos) << c.link;
  }
}

TEST(ShadowTlsPlugin, ParsesOptions) {
  struct Case {
    const char* text;
    const char* password;
    const char* sni;
    std::optional<std::vector<std::string>> alpn;
    ShadowTlsVersion version;
  } cases[] = {
      {"stls;password=pw;sni=s", "pw", "s", {}, ShadowTlsVersion::V3},
      {"stls;password=pw;sni=s;mode=v2", "pw", "s", {}, ShadowTlsVersion::V2},
      {"stls;password=pw;sni=s;mode=v2;mode=v3lossy", "pw", "s", {}, ShadowTlsVersion::V3},
      {"stls;mode=v2;password=pw;sni=s;mode=v4", "pw", "s", {}, ShadowTlsVersion::V2},
      {"stls;mypassword=pw;shadow-tls-sni=s", "pw", "s", {}, ShadowTlsVersion::V3},
      {"stls;password=a;password=b=c;sni=s;junk", "b=c", "s", {}, ShadowTlsVersion::V3},
      {"stls;password=pw;sni=s;alpn=h2,http/1.1", "pw", "s", std::vector<std::string>{"h2", "http/1.1"},
       ShadowTlsVersion::V3},
      {"stls;password=;sni=", "", "", {}, ShadowTlsVersion::V3},
  };
  for (const auto& c : cases) {
    auto r = parse_plugin_opts(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->password.get(), c.password) << c.text;
    EXPECT_EQ(r->sni, c.sni) << c.text;
    EXPECT_EQ(r->alpn, c.alpn) << c.text;
    EXPECT_EQ(r->version, c.version) << c.text;
  }
}

TEST(ShadowTlsPlugin, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"stls;sni=s", "not found pw"},
      {"stls;password=s3cret", "not found sni"},
      {"stls", "not found pw"},
      {"stlsx;password=s3cret;sni=s", " plugin name not matched stls"},
      {"", " plugin name not matched stls"},
      {"obfs;password=s3cret;sni=s", " plugin name not matched stls"},
  };
  for (const auto& c : cases) {
    auto r = parse_plugin_opts(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ObfsHttpPlugin, ParsesOptionsAndRefusesControlCharacters) {
  struct Case {
    const char* text;
    std::optional<ObfsHttpOptions> expected;
  } cases[] = {
      {"obfs;obfs=http;obfs-host=h", ObfsHttpOptions{"/", "h"}},
      {"obfs;obfs=http;obfs-host=h;obfs-uri=/x", ObfsHttpOptions{"/", "h"}},
      {"obfs;obfs=http;obfs-url=/a;obfs-host=x;obfs-host=h", ObfsHttpOptions{"/a", "h"}},
      {"http;host=h;url=/p", ObfsHttpOptions{"/p", "h"}},
      {"http;host=h=1;noeq", ObfsHttpOptions{"/", "h=1"}},
      {"obfs;obfs=tls;obfs-host=h", {}},
      {"obfs;obfs=http", {}},
      {"obfs", {}},
      {"obfs-local;obfs=http;obfs-host=h", {}},
      {"https;host=h", {}},
      {"http;url=/p", {}},
      // Host and path go into a request head verbatim.
      {"obfs;obfs=http;obfs-host=h\r\nX-Injected: 1", {}},
      {"http;host=h;url=/p\nGET /", {}},
      {"http;host=h\t;url=/p", {}},
      {"http;host=h;url=/p\x7f", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_obfs_http_opts(c.text);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->host, c.expected->host) << c.text;
      EXPECT_EQ(r->path, c.expected->path) << c.text;
    }
  }
}

TEST(PluginOptsInsert, ReplacesAnEarlierValue) {
  AnyTlsStringMap map;
  plugin_opts_insert(map, "v", "1");
  plugin_opts_insert(map, "client", "c");
  plugin_opts_insert(map, "v", "2");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("v"), "2");
  EXPECT_EQ(map.at("client"), "c");
}

}  // namespace
}  // namespace zelmio::core::outbound
