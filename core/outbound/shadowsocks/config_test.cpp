/*
 * Checks key derivation, link reading, identity-key splitting and padding lengths through the
 * public functions. Derived keys are compared with the openssl command-line tool where it can be
 * run and with fixed values everywhere. Links run through tables of cases, one for accepted links
 * and one for exact error texts, which are also searched for the secret. The identity-key tests
 * use keys made of one repeated byte, so a swapped or misplaced key shows at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/bytes.h"
#include "core/outbound/shadowsocks/config.h"

namespace zelmio::core::outbound::shadowsocks {
namespace {

using base::Base64Alphabet;
using common::Address;
using common::DomainName;
using common::SocketAddrV4;
using common::SocketAddrV6;

// Links carry this base64 with and without "=" padding, and the reader has to take both.
std::string b64url(std::string_view s, bool padded) {
  return padded ? base::base64_encode(base::as_bytes(s), Base64Alphabet::UrlSafe)
                : base::base64_encode_unpadded(base::as_bytes(s), Base64Alphabet::UrlSafe);
}

std::string b64(const base::Bytes& b) { return base::base64_encode(b); }

std::string key_hex(const ShadowsocksServerConfig& c) { return base::hex_encode(view(c.key)); }

// EVP_BytesToKey(MD5) as Debian's openssl tool derives it: the 32-byte key
// of aes-256-cbc followed by its 16-byte IV is D1 || D2 || D3.
std::optional<std::string> openssl_bytes_to_key(const std::string& password) {
  // The password goes through the environment so that the shell never interprets its characters
  // and the command stays constant. The last argument overwrites the value left by the previous
  // call.
  setenv("ZELMIO_TEST_SS_PASSWORD", password.c_str(), 1);
  FILE* p = popen(
      "openssl enc -aes-256-cbc -md md5 -pass env:ZELMIO_TEST_SS_PASSWORD -nosalt -P 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A non-zero exit status covers a missing tool as well as a failed run; both mean there is
  // nothing to compare with.
  if (pclose(p) != 0) return std::nullopt;
  // Takes the text between the "=" after the name and the end of that line. The tool prints "iv ="
  // with a space, hence the name "iv " below.
  auto field = [&](std::string_view name) -> std::string {
    auto at = out.find(name);
    if (at == std::string::npos) return {};
    auto start = out.find('=', at) + 1;
    return out.substr(start, out.find('\n', start) - start);
  };
  std::string hex = field("key") + field("iv ");
  // The tool prints upper-case hex while hex_encode gives lower case. The cast matters because
  // tolower is undefined for negative char values.
  for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A 32-byte key and a 16-byte IV are 48 bytes, or 96 digits; other lengths mean the output was
  // not understood.
  if (hex.size() != 96) return std::nullopt;
  return hex;
}

TEST(SsPasswordToKey, MatchesOpensslForEveryKeyLength) {
  // Besides plain text, the passwords cover colons and non-ASCII bytes, the empty string, and 100
  // bytes, which is longer than one 64-byte MD5 block.
  const std::string passwords[] = {"foobar", "p@ss:w\xC3\xB6rd", "x", "", std::string(100, 'z')};
  bool ran = false;
  for (const auto& pw : passwords) {
    auto oracle = openssl_bytes_to_key(pw);
    // One password the tool refuses does not end the test; it is skipped only when no password
    // gave a reference value.
    if (!oracle) continue;
    ran = true;
    for (std::size_t len : {16u, 24u, 32u}) {
      auto key = ss_password_to_key(ShadowsocksMethod::Aes256Cfb, pw, len);
      ASSERT_TRUE(key);
      // A shorter key is a prefix of a longer one, so one 48-byte reference serves every length:
      // 16 bytes are its first 32 digits.
      EXPECT_EQ(base::hex_encode(view(*key)), oracle->substr(0, 2 * len)) << pw << " " << len;
    }
  }
  if (!ran) GTEST_SKIP() << "the openssl tool is not available";
}

TEST(SsPasswordToKey, KnownValues) {
  // Captured with: openssl enc -aes-256-cbc -md md5 -pass pass:foobar -nosalt -P
  auto k35 = ss_server_config_new(DomainName{"h", 1}, "foobar", ShadowsocksMethod::Aes128Gcm);
  ASSERT_TRUE(k35);
  EXPECT_EQ(key_hex(*k35), "3858f62230ac3c915f300c664312c63f");  // MD5("foobar")
  auto k36 = ss_server_config_new(DomainName{"h", 1}, "foobar", ShadowsocksMethod::Aes256Gcm);
  ASSERT_TRUE(k36);
  // The first 32 digits equal the 16-byte key above, because the longer key only appends the
  // digest of the second round.
  EXPECT_EQ(key_hex(*k36), "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  // Both methods have key length 0, so the password is accepted but yields no key.
  for (auto m : {ShadowsocksMethod::None, ShadowsocksMethod::Table}) {
    auto c = ss_server_config_new(DomainName{"h", 1}, "foobar", m);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->key.empty());
  }
}

TEST(SsServerFromUrl, ReadsEveryForm) {
  const std::string sip002 = b64url("aes-256-gcm:pa:ss", false);
  const std::string sip002_padded = b64url("aes-256-gcm:pa:ss", true);
  // The text has 17 bytes, two more than a multiple of 3, so its padded form ends in one "=". With
  // a multiple of 3 both links would be the same and one case would test nothing.
  ASSERT_NE(sip002, sip002_padded);
  struct Case {
    std::string link;
    ShadowsocksMethod method;
    std::string password;
    Address address;
    std::optional<std::string> plugin;
    ShadowsocksMode mode;
  } cases[] = {
      {"ss://" + sip002 + "@h:1", ShadowsocksMethod::Aes256Gcm, "pa:ss", DomainName{"h", 1}, {}, ShadowsocksMode::TcpUdp},
      {"ss://" + sip002_padded + "@h:1", ShadowsocksMethod::Aes256Gcm, "pa:ss", DomainName{"h", 1}, {},
       ShadowsocksMode::TcpUdp},
      {"ss://" + b64url("aes-128-gcm:", false) + "@h:1", ShadowsocksMethod::Aes128Gcm, "", DomainName{"h", 1}, {},
       ShadowsocksMode::TcpUdp},
      {"ss://aes-128-gcm:p%3Aw@example.com", ShadowsocksMethod::Aes128Gcm, "p:w", DomainName{"example.com", 8388},
       {}, ShadowsocksMode::TcpUdp},
      {"ss://aes-128-gcm:a:b@h", ShadowsocksMethod::Aes128Gcm, "a:b", DomainName{"h", 8388}, {},
       ShadowsocksMode::TcpUdp},
      {"ss://AES-128-GCM:pw@1.2.3.4:8389", ShadowsocksMethod::Aes128Gcm, "pw", SocketAddrV4{{1, 2, 3, 4}, 8389}, {},
       ShadowsocksMode::TcpUdp},
      {"SS://aes-128-cfb128:pw@[::1]:1", ShadowsocksMethod::Aes128Cfb, "pw",
       SocketAddrV6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1}, {}, ShadowsocksMode::TcpUdp},
      // The legacy form ignores the outer query.
      {"ss://" + b64url("chacha20-ietf-poly1305:pw@1.2.3.4:8389", false) + "?model=udp_only&plugin=x",
       ShadowsocksMethod::Chacha20IetfPoly1305, "pw", SocketAddrV4{{1, 2, 3, 4}, 8389}, {}, ShadowsocksMode::TcpUdp},
      {"ss://" + b64url("aes-128-gcm:p@ss@h:2", true), ShadowsocksMethod::Aes128Gcm, "p@ss", DomainName{"h", 2}, {},
       ShadowsocksMode::TcpUdp},
      {"ss://none:x@h?model=udp_only", ShadowsocksMethod::None, "x", DomainName{"h", 8388}, {},
       ShadowsocksMode::UdpOnly},
      {"ss://none:x@h?model=UDP_ONLY", ShadowsocksMethod::None, "x", DomainName{"h", 8388}, {},
       ShadowsocksMode::TcpOnly},
      {"ss://none:x@h?model=tcp_only", ShadowsocksMethod::None, "x", DomainName{"h", 8388}, {},
       ShadowsocksMode::TcpOnly},
      {"ss://none:x@h?model=udp_only&model=tcp_udp", ShadowsocksMethod::None, "x", DomainName{"h", 8388}, {},
       ShadowsocksMode::TcpUdp},
      {"ss://none:x@h?plugin=a&plugin=b", ShadowsocksMethod::None, "x", DomainName{"h", 8388}, "b",
       ShadowsocksMode::TcpUdp},
      {"ss://none:x@h/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#name", ShadowsocksMethod::None,
       "x", DomainName{"h", 8388}, "obfs-local;obfs=http;obfs-host=example.com", ShadowsocksMode::TcpUdp},
      {"ss://none:x@h?plugin=stls;password=a+b", ShadowsocksMethod::None, "x", DomainName{"h", 8388},
       "stls;password=a b", ShadowsocksMode::TcpUdp},
  };
  for (const auto& c : cases) {
    auto r = ss_server_from_url(c.link);
    // The lines below dereference r, so a refused link has to end the test here instead of merely
    // being recorded.
    ASSERT_TRUE(r) << c.link << ": " << r.error();
    EXPECT_EQ(r->method, c.method) << c.link;
    EXPECT_EQ(r->password.get(), c.password) << c.link;
    EXPECT_EQ(r->address, c.address) << c.link;
    EXPECT_EQ(r->plugin, c.plugin) << c.link;
    EXPECT_EQ(r->mode, c.mode) << c.link;
    EXPECT_EQ(r->key.size(), method_key_len(c.method)) << c.link;
    // The pointer must be set even for methods that take no identity keys, since callers
    // dereference it without a check.
    ASSERT_NE(r->identity_keys, nullptr);
    EXPECT_TRUE(r->identity_keys->empty());
    EXPECT_FALSE(r->connect_timeout);
  }
}

TEST(SsServerFromUrl, EveryErrorAndNoSecretInIt) {
  const std::string secret = "s3cret";
  // Texts are compared exactly, including the trailing space of "miss host ", which tells the
  // legacy branch from the host check after the credentials.
  struct Case {
    std::string link;
    std::string error;
  } cases[] = {
      {"ss://aes-128-gcm:s3cret@h:99x", "url:,err:invalid port number"},
      {"ss://aes-128-gcm:s3cret@[::1", "url:,err:invalid IPv6 address"},
      {"s3cret", "url:,err:relative URL without a base"},
      {"http://aes-128-gcm:s3cret@h", "invlid shceme"},
      {"ssx://aes-128-gcm:s3cret@h", "invlid shceme"},
      {"ss://%FF:s3cret@h", "invalid auth info"},
      {"ss://aes-128-gcm:s3cret%FF@h", "invalid auth info"},
      {"ss://%FF@h", "invalid auth info"},
      {"ss://" + b64url("\xff:s3cret", false) + "@h", "invalid auth info"},
      {"ss://s3cret!@h", "invalid user info"},
      {"ss://" + b64url("aes-128-gcm", false) + "@h", "invalid user info"},
      {"ss://aes-128-gcm:@h", "invalid user info"},  // an empty password is no password part
      {"ss://" + b64url("aes-128-gcm:s3cret", false) + "@", "miss host"},
      {"ss://not*base64", "invalid server"},
      {"ss://" + b64url("\xff\xfe", false), "invalid server"},
      {"ss://", "miss host "},
      {"ss:///?plugin=x", "miss host "},
      {"ss:" + b64url("aes-128-gcm:s3cret@h:1", false), "miss host "},
      {"ss://aes-128-gcm:s3cret@", "miss host"},
      {"ss://aes-128-gcm:s3cret@:8388", "miss host"},
      {"ss://rot13:s3cret@h", "ParseCipherKindError"},
      {"ss://" + b64url("rot13:s3cret@h:1", false), "ParseCipherKindError"},
  };
  for (const auto& c : cases) {
    auto r = ss_server_from_url(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error(), c.error) << c.link;
    EXPECT_EQ(r.error().find(secret), std::string::npos) << c.link;
  }
}

// GoogleTest builds a new fixture for each test, so the keys are never shared. Each is the base64
// of 32 equal bytes, 44 characters long.
class IdentityKeys : public ::testing::Test {
 protected:
  static base::Bytes filled(std::size_t n, std::uint8_t v) { return base::Bytes(n, v); }
  const std::string k1 = b64(filled(32, 1)), k2 = b64(filled(32, 2)), k3 = b64(filled(32, 3));
};

TEST_F(IdentityKeys, AreSplitOffInTextOrder) {
  // These repeated bytes encode without "/", which would otherwise end the host part of the link
  // early.
  auto r = ss_server_from_url("ss://2022-blake3-aes-256-gcm:" + k1 + ":" + k2 + ":" + k3 + "@h:1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, ShadowsocksMethod::Blake3Aes256Gcm2022);
  EXPECT_EQ(r->password.get(), k3);
  EXPECT_EQ(r->key.get(), filled(32, 3));
  // Three pieces give two identity keys, and the last piece is the user key.
  ASSERT_EQ(r->identity_keys->size(), 2u);
  EXPECT_EQ((*r->identity_keys)[0].get(), filled(32, 1));
  EXPECT_EQ((*r->identity_keys)[1].get(), filled(32, 2));

  // Copies share the identity keys instead of copying them.
  auto copy = *r;
  // Comparing the pointers, not the contents, is what proves the sharing.
  EXPECT_EQ(copy.identity_keys.get(), r->identity_keys.get());
}

TEST_F(IdentityKeys, OnlyTheAesMethodsTakeThem) {
  // With no split, the joined text is decoded as one base64 string and fails at the colon.
  auto r = ss_server_config_new(DomainName{"h", 1}, k1 + ":" + k2, ShadowsocksMethod::Blake3Chacha20Poly13052022);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find(k1), std::string::npos);
  EXPECT_NE(r.error().find("2022-blake3-chacha20-poly1305"), std::string::npos);
}

TEST_F(IdentityKeys, BadKeysAreRefusedWithoutShowingThem) {
  const std::string k31 = b64(filled(31, 7));
  const std::string k16 = b64(filled(16, 7));
  struct Case {
    std::string password;
    ShadowsocksMethod method;
    // Fragments the error must contain: the wanted and decoded lengths, or the 1-based number of
    // the bad identity key. Offsets count from 0, so "x*y" fails at offset 1.
    std::vector<std::string> must_show;
  } cases[] = {
      {k31, ShadowsocksMethod::Blake3Aes256Gcm2022, {"32", "31", "2022-blake3-aes-256-gcm"}},
      {k1, ShadowsocksMethod::Blake3Aes128Gcm2022, {"16", "32"}},
      {k16 + ":" + k1, ShadowsocksMethod::Blake3Aes256Gcm2022, {"identity key 1", "32", "16"}},
      {k1 + ":" + k1 + ":" + k31 + ":" + k1, ShadowsocksMethod::Blake3Aes256Gcm2022, {"identity key 3", "31"}},
      {k1 + ":x*y:" + k1, ShadowsocksMethod::Blake3Aes256Gcm2022, {"identity key 2", "base64", "offset 1"}},
      {"p*ss", ShadowsocksMethod::Blake3Chacha8Poly13052022, {"base64", "offset 1"}},
      {k1 + "=", ShadowsocksMethod::Blake3Aes256Gcm2022, {"padding"}},
      {"", ShadowsocksMethod::Blake3Aes128Gcm2022, {"16", "decoded 0"}},
  };
  for (const auto& c : cases) {
    auto r = ss_server_config_new(DomainName{"h", 1}, c.password, c.method);
    ASSERT_FALSE(r) << c.password;
    for (const auto& s : c.must_show) EXPECT_NE(r.error().find(s), std::string::npos) << r.error();
    // Each key text is searched for in each error, whichever case produced it.
    for (auto piece : {k31, k16, k1, std::string("p*ss"), std::string("x*y")}) {
      EXPECT_EQ(r.error().find(piece), std::string::npos) << r.error();
    }
    // The link reader hands the same text on.
    auto link = ss_server_from_url("ss://" + std::string(method_facts(c.method).name) + ":" + c.password + "@h");
    // An empty password is left out because "name:@h" is read as base64 user information and fails
    // with a different text.
    if (!c.password.empty()) {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error(), r.error());
    }
  }
}

TEST(Ss2022Padding, IsZeroWithPayloadAndUniformWithout) {
  EXPECT_EQ(ss2022_padding_length(5), 0u);
  EXPECT_EQ(ss2022_padding_length(1), 0u);
  std::set<std::size_t> seen;
  // With 901 possible values, 100000 draws give each about 111 hits, so a missing value points to
  // a wrong range rather than bad luck. The upper bound and the count of 901 together prove that 0
  // to 900 all occur.
  for (int i = 0; i < 100000; ++i) {
    auto n = ss2022_padding_length(0);
    ASSERT_LE(n, 900u);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 901u);
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowsocks
