#include <gtest/gtest.h>

#include "base/url.h"

namespace zelmio::base {
namespace {

TEST(Url, ParsesTheAuthorityOfALink) {
  auto u = parse_url("ss://aes-128-gcm:pass@example.com:8388/p?plugin=x#tag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "ss");
  EXPECT_EQ(u->username, "aes-128-gcm");
  EXPECT_EQ(u->password, "pass");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8388);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "plugin=x");
  EXPECT_EQ(u->fragment, "tag");
}

TEST(Url, FollowsTheStandardOnTheEdges) {
  struct Case {
    const char* input;
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> query, fragment;
  } cases[] = {
      // The scheme is lower-cased; a non-special host keeps its case.
      {"SS://ExAmple.COM", "ss", "", "", "ExAmple.COM", {}, {}, {}},
      // Blanks around the input and tabs and line breaks inside it go.
      {"  ss://h\t\nost:8\r0 ", "ss", "", "", "host", 80, {}, {}},
      // The last "@" ends the user information; earlier ones are escaped.
      {"ss://a@b:c@d@host", "ss", "a%40b", "c%40d", "host", {}, {}, {}},
      // Only the first ":" splits name and password.
      {"ss://m:a:b=c;d@h", "ss", "m", "a%3Ab%3Dc%3Bd", "h", {}, {}, {}},
      // Escapes already written stay; other bytes of the set are escaped.
      {"ss://%41 \xC3\xBC:p%3A@h", "ss", "%41%20%C3%BC", "p%3A", "h", {}, {}, {}},
      // IPv6 hosts come back in canonical form, brackets kept.
      {"atls://u:p@[2001:DB8:0::1]:443", "atls", "u", "p", "[2001:db8::1]", 443, {}, {}},
      {"ss://[::ffff:1.2.3.4]", "ss", "", "", "[::ffff:1.2.3.4]", {}, {}, {}},
      // Ports: leading zeros are fine, an empty one is none.
      {"ss://h:0080", "ss", "", "", "h", 80, {}, {}},
      {"ss://h:", "ss", "", "", "h", {}, {}, {}},
      {"ss://h:65535", "ss", "", "", "h", 65535, {}, {}},
      // A "%" is an ordinary host character of a non-special scheme.
      {"ss://a%41", "ss", "", "", "a%41", {}, {}, {}},
      // Query and fragment are escaped with their own sets.
      {"ss://h?a=b c\"&#f g`", "ss", "", "", "h", {}, "a=b%20c%22&", "f%20g%60"},
      {"ss://h#x?y", "ss", "", "", "h", {}, {}, "x?y"},
      // Without "//" there is no authority.
      {"ss:foo@bar", "ss", "", "", {}, {}, {}, {}},
      {"ss:/x", "ss", "", "", {}, {}, {}, {}},
      // An empty host is kept so that callers can name it.
      {"ss://m:p@", "ss", "m", "p", "", {}, {}, {}},
      {"ss://m:p@:80", "ss", "m", "p", "", 80, {}, {}},
      {"ss://", "ss", "", "", "", {}, {}, {}},
      {"ss://?x", "ss", "", "", "", {}, "x", {}},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->scheme, c.scheme) << c.input;
    EXPECT_EQ(u->username, c.username) << c.input;
    EXPECT_EQ(u->password, c.password) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    EXPECT_EQ(u->port, c.port) << c.input;
    EXPECT_EQ(u->query, c.query) << c.input;
    EXPECT_EQ(u->fragment, c.fragment) << c.input;
  }
}

TEST(Url, RefusesWhatTheStandardRefuses) {
  struct Case {
    const char* input;
    UrlError error;
  } cases[] = {
      {"example.com", UrlError::RelativeUrlWithoutBase},
      {"1ss://h", UrlError::RelativeUrlWithoutBase},
      {"://h", UrlError::RelativeUrlWithoutBase},
      {"", UrlError::RelativeUrlWithoutBase},
      {"ss://[::1", UrlError::InvalidIpv6Address},
      {"ss://[::1]x:80", UrlError::InvalidIpv6Address},
      {"ss://[::1%25eth0]", UrlError::InvalidIpv6Address},
      {"ss://[1.2.3.4]", UrlError::InvalidIpv6Address},
      {"ss://ho st", UrlError::InvalidHostCharacter},
      {"ss://a|b", UrlError::InvalidHostCharacter},
      {"ss://a^b", UrlError::InvalidHostCharacter},
      {"ss://a]b", UrlError::InvalidHostCharacter},
      {"ss://h:8x", UrlError::InvalidPort},
      {"ss://h:65536", UrlError::InvalidPort},
      {"ss://h:-1", UrlError::InvalidPort},
      {"ss://h:99999999999999999999", UrlError::InvalidPort},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_FALSE(u) << c.input;
    EXPECT_EQ(u.error(), c.error) << c.input;
    EXPECT_FALSE(url_error_text(u.error()).empty());
  }
}

TEST(Url, PercentDecodeKeepsWhatIsNotAnEscape) {
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(percent_decode("%ff%2e%2E%"), "\xff..%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(Url, FormPairsFollowTheFormEncoding) {
  auto pairs = parse_form_urlencoded("a=1&&b=2+3&c&d=%2E&e=%FF&=v&f=x=y&g=%F0%9F%98%80&");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "2 3"}, {"c", ""}, {"d", "."}, {"e", "\xEF\xBF\xBD"},
      {"", "v"},  {"f", "x=y"}, {"g", "\xF0\x9F\x98\x80"},
  };
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(parse_form_urlencoded("").empty());
  EXPECT_TRUE(parse_form_urlencoded("&&&").empty());
  // "+" turns into a blank before escapes are decoded, so "%2B" stays a plus.
  EXPECT_EQ(parse_form_urlencoded("k=%2B+")[0].second, "+ ");
}

TEST(Url, RedactedLinksKeepNoSecret) {
  struct Case {
    const char* link;
    const char* redacted;
    const char* secret;
  } cases[] = {
      {"atls://client:s3cret@host:443?sni=x", "atls://***@host:443?***", "s3cret"},
      {"ss://aes-256-gcm:s3cret@1.2.3.4:8388#name", "ss://***@1.2.3.4:8388#name", "s3cret"},
      // The legacy Shadowsocks form hides its credentials in the host.
      {"SS://YWVzLTI1Ni1nY206czNjcmV0QGhvc3Q6ODM4OA#tag", "SS://***#tag", "YWVz"},
      {"ss://h:1?plugin=stls%3Bpassword%3Ds3cret", "ss://***?***", "s3cret"},
      {"atls://h:1?plugin=stls%3Bpassword%3Ds3cret", "atls://h:1?***", "s3cret"},
      {"vless://s3cret@host:443?pbk=x#n", "vless://***@host:443?***#n", "s3cret"},
      {"http://host/path?token=s3cret", "http://host/path?***", "s3cret"},
      {"user:s3cret@host", "user:***@host", "s3cret"},
      {"s3cret@host", "***@host", "s3cret"},
      {"ss:/x", "ss:/x", nullptr},
      {"abc", "abc", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = redact_link(c.link);
    EXPECT_EQ(r, c.redacted) << c.link;
    if (c.secret != nullptr) {
      EXPECT_EQ(r.find(c.secret), std::string::npos) << c.link;
    }
  }
}

}  // namespace
}  // namespace zelmio::base
