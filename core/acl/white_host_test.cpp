/*
 * Pins down how URL texts turn into white-host destinations and how a destination is then looked
 * up in a set of them. The conversion runs from a table in which an empty optional stands for a
 * refused text. The lookup test builds its set by hand, so it does not depend on the conversion.
 */
#include <gtest/gtest.h>

#include "core/acl/white_host.h"

namespace zelmio::core::acl {
namespace {

using common::Address;
using common::DomainName;
using common::SocketAddrV4;

TEST(WhiteHost, UrlTextsGiveHostAndPort) {
  struct Case {
    const char* text;
    std::optional<Address> want;
  } cases[] = {
      {"https://example.test", DomainName{"example.test", 443}},
      {"https://example.test/path?q#f", DomainName{"example.test", 443}},
      {"http://example.test:8080", DomainName{"example.test", 8080}},
      {"http://example.test:80/", DomainName{"example.test", 80}},
      {"wss://example.test", DomainName{"example.test", 443}},
      {"ws://example.test", DomainName{"example.test", 80}},
      {"ftp://example.test", DomainName{"example.test", 21}},
      {"HTTPS://User:pw@EXAMPLE.Test:444", DomainName{"example.test", 444}},
      {"  https://example.test \n", DomainName{"example.test", 443}},
      {"https:example.test", DomainName{"example.test", 443}},
      {"https:\\\\example.test\\x", DomainName{"example.test", 443}},
      {"https://ex%41mple.test", DomainName{"example.test", 443}},
      {"https://B\xC3\x9C" "CHER.test", DomainName{"xn--bcher-kva.test", 443}},
      {"myapp://Some.Host", DomainName{"Some.Host", 80}},  // other schemes keep the host as written
      {"myapp://Some.Host:9", DomainName{"Some.Host", 9}},
      {"myapp://1.2.3.4", DomainName{"1.2.3.4", 80}},
      {"http://1.2.3.4:81", SocketAddrV4{{1, 2, 3, 4}, 81}},
      {"https://127.1", SocketAddrV4{{127, 0, 0, 1}, 443}},
      {"http://0x7f.0.0.1", SocketAddrV4{{127, 0, 0, 1}, 80}},
      {"http://1.2.3.256", std::nullopt},  // ends in a number, yet no address
      {"http://[::1]:80", std::nullopt},   // IPv6 hosts are not taken
      {"example.test", std::nullopt},
      {"example.test:443", std::nullopt},
      {"https://", std::nullopt},
      {"https://user@", std::nullopt},
      {"https://exa mple.test", std::nullopt},
      {"https://ex%2Fample.test", std::nullopt},
      {"https://example.test:99999", std::nullopt},
      {"mailto:someone@example.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = white_host_from_url(c.text);
    // The whole optional is compared, so a wrong port, a wrong kind and an unexpected result all
    // fail here, and the loop still goes on to the next row.
    EXPECT_EQ(got, c.want) << c.text << " -> " << (got ? got->to_string() : "nothing");
  }
}

TEST(WhiteHost, MembershipNeedsKindTextOrAddressAndPort) {
  WhiteHostSet set{Address(DomainName{"h.test", 443}), Address(SocketAddrV4{{10, 0, 0, 1}, 80})};
  EXPECT_EQ(match_white_host(set, DomainName{"h.test", 443}), Policy::Direct);
  EXPECT_EQ(match_white_host(set, DomainName{"h.test", 80}), Policy::NoMatch);
  EXPECT_EQ(match_white_host(set, DomainName{"H.test", 443}), Policy::NoMatch);
  EXPECT_EQ(match_white_host(set, DomainName{"10.0.0.1", 80}), Policy::NoMatch);
  EXPECT_EQ(match_white_host(set, SocketAddrV4{{10, 0, 0, 1}, 80}), Policy::Direct);
  EXPECT_EQ(match_white_host(WhiteHostSet{}, DomainName{"h.test", 443}), Policy::NoMatch);
}

}  // namespace
}  // namespace zelmio::core::acl
