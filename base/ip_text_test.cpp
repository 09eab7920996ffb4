/*
 * Checks the IPv4 and IPv6 text parsers and the IPv6 formatter against tables of inputs. Each row
 * holds one text and its expected outcome, and the text is printed on failure so that the row can
 * be found. IPv6 rows go through parse, format and parse again.
 */
#include <gtest/gtest.h>

#include "base/ip_text.h"

namespace zelmio::base {
namespace {

TEST(IpText, Ipv4IsStrictDottedDecimal) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.0.0.0", true},     {"255.255.255.255", true}, {"10.0.0.1", true},   {"256.0.0.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false},      {"01.2.3.4", false}, {"1.2.3.4 ", false},
      {"1..3.4", false},     {"", false},               {"1.2.3.-4", false}, {"1234.1.1.1", false},
      {"0x1.2.3.4", false},  {"1.2.3.04", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_text(c.text).has_value(), c.ok) << c.text;
  // The table checks only acceptance; this checks the octet order, with the first part at index 0.
  EXPECT_EQ(*parse_ipv4_text("192.0.2.7"), (Ipv4Octets{192, 0, 2, 7}));
}

TEST(IpText, Ipv6ParsesEveryForm) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8::0:1", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first of equal runs
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"::ffff:c000:0207", "::ffff:192.0.2.7"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1:2:3:4:5:6", "fe80:0:1:2:3:4:5:6"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"12345::", nullptr},
      {"1:", nullptr},
      {":1", nullptr},
      {"g::", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::1.2.3", nullptr},
      {"::1%1", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = parse_ipv6_text(c.text);
    // A null canonical must not reach the comparison below, which would read a string through it.
    if (c.canonical == nullptr) {
      EXPECT_FALSE(ip) << c.text;
    } else {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(format_ipv6(*ip), c.canonical) << c.text;
      EXPECT_EQ(parse_ipv6_text(format_ipv6(*ip)), ip) << c.text;
    }
  }
}

}  // namespace
}  // namespace zelmio::base
