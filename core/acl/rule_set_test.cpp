/*
 * Exercises the matchers and the route cache through their public results. Most cases feed rule
 * text through the parser and builder, then query the finished set, so they cover parsing,
 * duplicate handling and sorting as well as matching. The fixed tables pin down precedence and
 * label boundaries, and a randomized test compares the indexes with plain linear walks. The cache
 * test is one long sequence in which each step depends on the order left by the previous ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/acl/rule_file.h"
#include "core/acl/rule_set.h"

namespace zelmio::core::acl {
namespace {

using common::Address;
using common::DomainName;
using common::SocketAddrV4;
using common::SocketAddrV6;

// Builds a set with GeoIP rules accepted but no database reader and no white hosts. No diagnostics
// sink is set, so messages about ignored rules are dropped.
std::shared_ptr<const AclRules> rules_from(std::string_view text) {
  AclRulesBuilder b(true);
  parse_acl_text(b, text);
  return b.finish(nullptr, std::nullopt);
}

Address dom(std::string name, std::uint16_t port = 443) { return DomainName{std::move(name), port}; }
// The parse result is dereferenced unchecked, so these two helpers need a valid address literal.
Address v4(const char* text, std::uint16_t port = 443) { return SocketAddrV4{*base::parse_ipv4_text(text), port}; }
Address v6(const char* text, std::uint16_t port = 443) {
  return SocketAddrV6{*base::parse_ipv6_text(text), port, 0, 0};
}

TEST(RuleSet, ExactAndSuffixMatchOnLabelBoundariesOnly) {
  auto r = rules_from(
      "[Rule]\n"
      "DOMAIN,name.test,DIRECT\n"
      "DOMAIN-SUFFIX,s.test,PROXY\n"
      "DOMAIN-SUFFIX,w.s.test,DIRECT\n"
      "DOMAIN-SUFFIX,lone,REJECT\n");
  // Each host is run through both matchers on their own, so a row shows that an exact rule does
  // not leak into suffix matching: "a.name.test" matches neither way.
  struct Case {
    std::string host;
    Policy exact, suffix;
  } cases[] = {
      {"name.test", Policy::Direct, Policy::NoMatch},
      {"name.test.", Policy::Direct, Policy::NoMatch},
      {" name.test", Policy::Direct, Policy::NoMatch},
      {".name.test", Policy::Direct, Policy::NoMatch},
      {"Name.test", Policy::NoMatch, Policy::NoMatch},
      {"a.name.test", Policy::NoMatch, Policy::NoMatch},
      {"s.test", Policy::NoMatch, Policy::Proxy},
      {"a.b.s.test", Policy::NoMatch, Policy::Proxy},
      {"xs.test", Policy::NoMatch, Policy::NoMatch},  // ends in s.test, not at a label boundary
      {"x.w.s.test", Policy::NoMatch, Policy::Direct},  // longest suffix wins
      {"w.s.test.", Policy::NoMatch, Policy::Direct},
      {"a..s.test", Policy::NoMatch, Policy::Proxy},
      {"lone", Policy::NoMatch, Policy::Reject},
      {"x.lone", Policy::NoMatch, Policy::Reject},
      {"", Policy::NoMatch, Policy::NoMatch},
      {"...", Policy::NoMatch, Policy::NoMatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_domain_exact(r->exact(), dom(c.host)), c.exact) << c.host;
    EXPECT_EQ(match_domain_suffix(r->suffixes(), dom(c.host)), c.suffix) << c.host;
  }
  // Socket addresses never reach the name maps.
  EXPECT_EQ(match_domain_exact(r->exact(), v4("1.2.3.4")), Policy::NoMatch);
  EXPECT_EQ(match_domain_suffix(r->suffixes(), v4("1.2.3.4")), Policy::NoMatch);
}

TEST(RuleSet, DomainRulesTakeExactThenSuffixThenKeyword) {
  auto r = rules_from(
      "[Rule]\n"
      "DOMAIN,both.test,REJECT\n"
      "DOMAIN-SUFFIX,both.test,DIRECT\n"
      "DOMAIN-KEYWORD,both,PROXY\n"
      "DOMAIN-KEYWORD,video,DIRECT\n");
  // This host satisfies three rules with three different policies, so the answer reveals the
  // order. Each of the next two hosts drops out of one more stage: "x.both.test" is no exact
  // match, and "bothx.test" is left with the keyword alone.
  EXPECT_EQ(match_domain_rules(*r, "both.test"), Policy::Reject);
  EXPECT_EQ(match_domain_rules(*r, "x.both.test"), Policy::Direct);
  EXPECT_EQ(match_domain_rules(*r, "bothx.test"), Policy::Proxy);
  EXPECT_EQ(match_domain_rules(*r, "myvideos.test"), Policy::Direct);
  EXPECT_EQ(match_domain_rules(*r, "MYVIDEOS.test"), Policy::NoMatch);  // keywords keep letter case
  EXPECT_EQ(match_domain_rules(*r, "other.test"), Policy::NoMatch);
}

TEST(RuleSet, NetworksResolveToTheFirstEntryInSortedOrder) {
  auto r = rules_from(
      "[Rule]\n"
      "IP-CIDR,10.1.0.0/16,PROXY\n"
      "IP-CIDR,10.0.0.0/8,DIRECT\n"
      "IP-CIDR,10.1.2.3/8,REJECT\n"
      "IP-CIDR,0.0.0.0/0,PROXY\n"
      "IP-CIDR,192.168.1.0/24,REJECT\n"
      "IP-CIDR,192.168.0.0/16,DIRECT\n"
      "IP-CIDR,2001:db8::/32,DIRECT\n"
      "IP-CIDR,::/0,REJECT\n");
  struct Case {
    Address dest;
    Policy want;
  } cases[] = {
      // 0.0.0.0/0 sorts first and contains everything.
      {v4("10.1.2.3"), Policy::Proxy},
      {v4("192.168.1.1"), Policy::Proxy},
      {v6("2001:db8::1"), Policy::Reject},  // ::/0 sorts before 2001:db8::
      {v6("::ffff:10.1.2.3"), Policy::Reject},  // IPv4-mapped stays IPv6
      {dom("10.1.2.3"), Policy::NoMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(match_cidr_rules(*r, c.dest), c.want) << c.dest.to_string();

  auto narrow = rules_from(
      "[Rule]\n"
      "IP-CIDR,10.1.0.0/16,PROXY\n"
      "IP-CIDR,10.0.0.0/8,DIRECT\n"
      "IP-CIDR,10.1.2.3/8,REJECT\n"
      "IP-CIDR,192.168.1.0/24,REJECT\n"
      "IP-CIDR,192.168.0.0/16,DIRECT\n");
  EXPECT_EQ(match_cidr_rules(*narrow, v4("10.1.2.3")), Policy::Direct);  // not the longest prefix
  EXPECT_EQ(match_cidr_rules(*narrow, v4("10.200.0.1")), Policy::Direct);
  EXPECT_EQ(match_cidr_rules(*narrow, v4("192.168.1.7")), Policy::Direct);
  EXPECT_EQ(match_cidr_rules(*narrow, v4("192.169.0.1")), Policy::NoMatch);
  EXPECT_EQ(match_cidr_rules(*narrow, v6("::ffff:10.1.2.3")), Policy::NoMatch);
}

// The indexes must answer exactly what a walk over the sorted list answers.
Policy walk_v4(const AclRules& r, const base::Ipv4Octets& ip) {
  auto num = [](const base::Ipv4Octets& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  };
  for (const auto& e : r.ipv4_rules()) {
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = e.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - e.prefix);
    std::uint32_t lo = num(e.address) & mask, hi = num(e.address) | ~mask, a = num(ip);
    if (lo <= a && a <= hi) return e.policy;
  }
  return Policy::NoMatch;
}

// The reference answer for keywords: the first one in list order found anywhere in the host, even
// if a later one occurs nearer its start.
Policy walk_keywords(const AclRules& r, std::string_view host) {
  for (const auto& k : r.keywords()) {
    if (host.find(k.keyword) != std::string_view::npos) return k.policy;
  }
  return Policy::NoMatch;
}

TEST(RuleSet, IndexesAgreeWithAWalkOverTheSortedLists) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 rng(20240611);
  const char* policies[] = {"PROXY", "DIRECT", "REJECT"};
  for (int round = 0; round < 20; ++round) {
    std::string text = "[Rule]\n";
    for (int i = 0; i < 300; ++i) {
      // Few distinct first octets, so networks overlap a lot.
      text += "IP-CIDR," + std::to_string(rng() % 4) + "." + std::to_string(rng() % 4) + "." +
              std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "/" + std::to_string(rng() % 33) +
              "," + policies[rng() % 3] + "\n";
    }
    for (int i = 0; i < 60; ++i) {
      std::string kw;
      // One to four letters out of three make keywords that often contain one another, so the
      // builder's replacing and ignoring are exercised too.
      for (std::size_t n = rng() % 4 + 1; n > 0; --n) kw += static_cast<char>('a' + rng() % 3);
      text += "DOMAIN-KEYWORD," + kw + "," + policies[rng() % 3] + "\n";
    }
    auto r = rules_from(text);
    for (int i = 0; i < 2000; ++i) {
      base::Ipv4Octets ip{static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng() % 4),
                          static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
      ASSERT_EQ(match_cidr_rules(*r, Address(SocketAddrV4{ip, 1})), walk_v4(*r, ip));
      std::string host;
      // Hosts may be empty and use a fourth letter that no keyword has, which gives misses as well
      // as hits.
      for (std::size_t n = rng() % 12; n > 0; --n) host += static_cast<char>('a' + rng() % 4);
      ASSERT_EQ(r->match_keyword(host), walk_keywords(*r, host)) << host;
    }
  }
}

TEST(RouteCache, EvictsTheLeastRecentlyUsedAndRefreshesOnUse) {
  // Most recent first, the entries run c b a, then a c b after the lookup, d a c after adding d, c
  // d a after replacing c, and e c d after adding e.
  RouteCache cache(3);
  cache.put(dom("a"), Policy::Proxy);
  cache.put(dom("b"), Policy::Direct);
  cache.put(dom("c"), Policy::Reject);
  EXPECT_EQ(cache.get(dom("a")), Policy::Proxy);  // a is now the most recent
  cache.put(dom("d"), Policy::Direct);             // evicts b
  EXPECT_EQ(cache.get(dom("b")), std::nullopt);
  cache.put(dom("c"), Policy::Proxy);              // replaces and refreshes c
  cache.put(dom("e"), Policy::Proxy);              // evicts a
  EXPECT_EQ(cache.get(dom("a")), std::nullopt);
  EXPECT_EQ(cache.get(dom("c")), Policy::Proxy);
  // Replacing c must not have added a second entry, and evictions must keep the size at the
  // capacity.
  EXPECT_EQ(cache.size(), 3u);
  // The key is the whole destination: kind, text or address, and port.
  cache.put(dom("h", 80), Policy::Direct);
  // The same name under another port is a different key, so this misses while the next lookup
  // hits.
  EXPECT_EQ(cache.get(dom("h", 443)), std::nullopt);
  EXPECT_EQ(cache.get(dom("h", 80)), Policy::Direct);
  EXPECT_EQ(cache.get(v4("1.2.3.4", 80)), std::nullopt);
}

}  // namespace
}  // namespace zelmio::core::acl
