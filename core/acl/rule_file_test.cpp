/*
 * Checks the rule-file format by parsing short texts and looking at the finished rules and at the
 * exact list of diagnostics. Most tests go through parse(), which uses the in-memory reader; the
 * last two open real files to cover buffering and read errors. The tables also pin down how the
 * builder treats values: trimming, duplicates, overlapping keywords and the split between ASNs and
 * country codes.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/acl/rule_file.h"
#include "core/acl/test_support.h"

namespace zelmio::core::acl {
namespace {

using common::Address;
using common::DomainName;

struct Parsed {
  std::shared_ptr<const AclRules> rules;
  std::vector<std::string> diagnostics;
};

// With geoip false, GEOIP and IP-ASN lines are refused with a diagnostic; true lets them through
// without a real database. The sink points into out, so it has to be set before parsing for the
// messages to be collected.
Parsed parse(std::string_view text, bool geoip = false) {
  Parsed out;
  AclRulesBuilder b(geoip);
  b.set_diagnostics(&out.diagnostics);
  parse_acl_text(b, text);
  out.rules = b.finish(nullptr, std::nullopt);
  return out;
}

Policy domain_policy(const AclRules& r, const std::string& host) { return match_domain_rules(r, host); }

// The section opens on a line that equals "[Rule]" after trimming. A byte-order mark is not
// trimmed, so that first line fails the comparison and, with no later "[Rule]", nothing is read.
// Lines of the preamble are dropped without being examined as rules.
TEST(RuleFile, SectionOpensOnlyOnAnExactRuleLineAndEndsAtTheNextBracket) {
  struct Case {
    const char* name;
    std::string text;
    bool has_rule;  // DOMAIN,a.test,DIRECT was read
    bool has_late;  // DOMAIN,late.test,DIRECT (after a possible section end) was read
  } cases[] = {
      {"plain", "[Rule]\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", true, true},
      {"preamble ignored", "DOMAIN,x.test,DIRECT\n[General]\n[Rule]\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT",
       true, true},
      {"byte-order mark", "\xEF\xBB\xBF[Rule]\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", false, false},
      {"lower case", "[rule]\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", false, false},
      {"trailing word", "[Rule] x\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", false, false},
      {"blanks around", " \t[Rule]  \nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", true, true},
      {"CRLF", "[Rule]\r\nDOMAIN,a.test,DIRECT\r\nDOMAIN,late.test,DIRECT\r\n", true, true},
      {"Other section ends", "[Rule]\nDOMAIN,a.test,DIRECT\n[Other]\nDOMAIN,late.test,DIRECT\n", true, false},
      {"bracket line ends", "[Rule]\nDOMAIN,a.test,DIRECT\n  [x\nDOMAIN,late.test,DIRECT\n", true, false},
      {"non-ASCII bracket does not end",
       "[Rule]\nDOMAIN,a.test,DIRECT\n[Ot\xC3\xA9]\nDOMAIN,late.test,DIRECT\n", true, true},
      {"invalid UTF-8 line skipped", "[Rule]\nDOMAIN,a.test,DIRECT\xFF\nDOMAIN,late.test,DIRECT\n", false, true},
      {"invalid UTF-8 before Rule", "\xC0\xAF\n[Rule]\nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", true, true},
      {"non-ASCII rule skipped", "[Rule]\nDOMAIN,a.test,DIRECT # caf\xC3\xA9\nDOMAIN,late.test,DIRECT\n", false, true},
      {"comments and blanks", "[Rule]\n# DOMAIN,a.test,PROXY\n\n   \nDOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT", true,
       true},
      {"Unicode blanks trimmed", "[Rule]\n\xE3\x80\x80" "DOMAIN,a.test,DIRECT\xC2\xA0\nDOMAIN,late.test,DIRECT\n", true,
       true},
      {"no section", "DOMAIN,a.test,DIRECT\nDOMAIN,late.test,DIRECT\n", false, false},
  };
  // The two names separate a skipped line from an ended section. An invalid byte on the a.test
  // line loses that rule but late.test is still read, whereas after "[Other]" a.test is kept and
  // late.test is gone.
  for (const auto& c : cases) {
    auto p = parse(c.text);
    EXPECT_EQ(domain_policy(*p.rules, "a.test"), c.has_rule ? Policy::Direct : Policy::NoMatch) << c.name;
    EXPECT_EQ(domain_policy(*p.rules, "late.test"), c.has_late ? Policy::Direct : Policy::NoMatch) << c.name;
  }
}

TEST(RuleFile, EachBadLineGetsItsDiagnosticAndTheRestIsRead) {
  struct Case {
    const char* line;
    const char* diagnostic;  // empty: accepted without a word
    bool geoip = false;
  } cases[] = {
      {"DOMAIN", "not match rule style:DOMAIN"},
      {"DOMAIN,h", "not support policy for:h"},
      {"DOMAIN, PROXY", "not match rule style  :DOMAIN"},
      {"FINAL,DIRECT", ""},
      {"FINAL, REJECT ", ""},
      {"FINALLY,DIRECT", "not match rule style  :FINALLY"},
      {"FINAL,x,DIRECT", "not support rule type :FINAL"},
      {"domain,a.test,PROXY", "not support rule type :domain"},
      {" DOMAIN ,a.test,PROXY", "not support rule type :DOMAIN "},
      {"DOMAIN,a.test,proxy", "not support policy for:proxy"},
      {"bogus,a.test,bogus", "not support policy for:bogus"},
      {"DOMAIN,a.test, PROXY", ""},
      {"DOMAIN,a.test,PROXY,extra,fields", ""},
      {"DOMAIN,a.test,REJECT-DROP", ""},
      {"DOMAIN,a.test,REJECTED", ""},
      {"DOMAIN,a.test,REJEC", "not support policy for:REJEC"},
      {"IP-CIDR,10.0.0.1,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:10.0.0.1"},
      {"IP-CIDR, 10.0.0.0/8,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value: 10.0.0.0/8"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:10.0.0.0/33"},
      {"IP-CIDR,10.0.0.0/008,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:10.0.0.0/008"},
      {"IP-CIDR,::1/129,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:::1/129"},
      {"IP-CIDR,::1%1/128,DIRECT", "[ACL] add cird rule ,parse rule failed ,rule value:::1%1/128"},
      {"IP-CIDR,10.1.2.3/8,DIRECT", ""},
      {"IP-CIDR,10.0.0.0/08,DIRECT", ""},
      {"IP-CIDR,2001:db8::/032,DIRECT", ""},
      {"IP-CIDR,1.2.3.0/24,DIRECT,no-resolve", ""},
      {"RULE-SET,https://x.test/list,PROXY", "found RULE_SET rule ,not support current!"},
      {"GEOIP,CN,DIRECT", "found geoip rule ,but not found geoip database"},
      {"IP-ASN,4134,DIRECT", "found ip asn rule ,but not found geoip database"},
      {"GEOIP,CN,DIRECT", "", true},
      {"IP-ASN,4134,DIRECT", "", true},
      {"GEOIP,CN,bad", "not support policy for:bad", false},
  };
  for (const auto& c : cases) {
    // The extra rule after the tested line proves that a bad line does not stop the parser.
    auto p = parse(std::string("[Rule]\n") + c.line + "\nDOMAIN,after.test,DIRECT\n", c.geoip);
    std::vector<std::string> want;
    if (*c.diagnostic) want.push_back(c.diagnostic);
    // Comparing whole lists also catches a surplus message, and any message at all for a row that
    // should be accepted.
    EXPECT_EQ(p.diagnostics, want) << c.line;
    EXPECT_EQ(domain_policy(*p.rules, "after.test"), Policy::Direct) << c.line;
  }
}

TEST(RuleFile, AcceptedLinesLandWhereTheirKindSays) {
  // The values need normalising: blanks and dots around "  ..exact.test.. " go, the suffix loses
  // its leading dot, "REJECT-DROP" becomes plain Reject, and "+13335" is read as 13335.
  auto p = parse(
      "[Rule]\n"
      "DOMAIN,  ..exact.test.. ,PROXY\n"
      "DOMAIN-SUFFIX,.suffix.test,DIRECT\n"
      "DOMAIN-KEYWORD,tube,REJECT-DROP\n"
      "IP-CIDR,10.1.2.3/8,DIRECT\n"
      "IP-CIDR,2001:db8::1/32,PROXY\n"
      "GEOIP,CN,DIRECT\n"
      "IP-ASN,+13335,PROXY\n",
      true);
  EXPECT_TRUE(p.diagnostics.empty());
  const auto& r = *p.rules;
  EXPECT_EQ(r.exact().at("exact.test"), Policy::Proxy);
  EXPECT_EQ(r.suffixes().at("suffix.test"), Policy::Direct);
  EXPECT_EQ(r.keywords(), (std::vector<KeywordRule>{{"tube", Policy::Reject}}));
  ASSERT_EQ(r.ipv4_rules().size(), 1u);
  EXPECT_EQ(r.ipv4_rules()[0], (Ipv4Rule{{10, 1, 2, 3}, 8, Policy::Direct}));  // host bits kept
  ASSERT_EQ(r.ipv6_rules().size(), 1u);
  EXPECT_EQ(r.ipv6_rules()[0].prefix, 32);
  // The code is stored in lower case, the form in which match_geoip_rules looks it up.
  EXPECT_EQ(r.geoip().countries.at("cn"), Policy::Direct);
  EXPECT_EQ(r.geoip().asns.at(13335), Policy::Proxy);
}

// Names are compared after normalising, so " dup.test." repeats "dup.test" and ".dup.test" repeats
// the suffix. The first policy stays and the later line is reported. A repeated network replaces
// the earlier policy without a message.
TEST(RuleFile, DuplicatesKeepTheFirstNameAndTheLastNetwork) {
  auto p = parse(
      "[Rule]\n"
      "DOMAIN,dup.test,DIRECT\n"
      "DOMAIN, dup.test.,PROXY\n"
      "DOMAIN-SUFFIX,dup.test,REJECT\n"
      "DOMAIN-SUFFIX,.dup.test,PROXY\n"
      "IP-CIDR,10.0.0.0/8,DIRECT\n"
      "IP-CIDR,10.0.0.0/8,PROXY\n");
  // The messages quote the value as written, with its blank and dots, and the policy in its
  // display form "Proxy".
  EXPECT_EQ(p.diagnostics, (std::vector<std::string>{
                               "[ACL] add domain rule ,igore rule DOMAIN, dup.test.,Proxy, repeated",
                               "[ACL] add domain suffix rule ,igore rule .dup.test,Proxy, repeated",
                           }));
  EXPECT_EQ(p.rules->exact().at("dup.test"), Policy::Direct);
  EXPECT_EQ(p.rules->suffixes().at("dup.test"), Policy::Reject);
  ASSERT_EQ(p.rules->ipv4_rules().size(), 1u);
  EXPECT_EQ(p.rules->ipv4_rules()[0].policy, Policy::Proxy);
}

// A keyword that contains a held one is refused, because the shorter one already matches whatever
// the longer would. A keyword contained in held ones removes them instead, without a message. So
// "video" then "vid" leaves "vid", and the reverse order leaves "vid" plus a diagnostic.
TEST(RuleFile, KeywordsNeverContainOneAnother) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<KeywordRule> held;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {{"video,PROXY", "vid,DIRECT"}, {{"vid", Policy::Direct}}, {}},
      {{"vid,DIRECT", "video,PROXY"},
       {{"vid", Policy::Direct}},
       {"[ACL] add domain key rule . rule key word video is sub key for exist rule vid, igore this rule"}},
      {{"abc,PROXY", "abc,DIRECT"},
       {{"abc", Policy::Proxy}},
       {"[ACL] add domain key rule . rule key word abc is sub key for exist rule abc, igore this rule"}},
      {{"xay,PROXY", "zaz,PROXY", "b,REJECT", "a,DIRECT"},
       {{"a", Policy::Direct}, {"b", Policy::Reject}},
       {}},
      {{"one,PROXY", "two,DIRECT", ",REJECT", "three,PROXY"},
       {{"", Policy::Reject}},
       {"[ACL] add domain key rule . rule key word three is sub key for exist rule , igore this rule"}},
  };
  for (const auto& c : cases) {
    std::string text = "[Rule]\n";
    for (const auto& l : c.lines) text += "DOMAIN-KEYWORD," + l + "\n";
    auto p = parse(text);
    EXPECT_EQ(p.rules->keywords(), c.held) << text;
    EXPECT_EQ(p.diagnostics, c.diagnostics) << text;
  }
}

// A value that reads as a 32-bit unsigned number, with at most one plus sign, is an ASN; anything
// else is filed as a country code in lower case. 4294967295 is the largest ASN that fits, so
// 4294967296 lands among the countries, as do "-1" and "++1".
TEST(RuleFile, GeoIpValuesFileAsNumbersOrCountryCodes) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> asn;
    // Not looked at when asn is set. In the last row the empty text is the expected key itself.
    const char* country;
  } cases[] = {
      {"CN", {}, "cn"},
      {"cn", {}, "cn"},
      {"64512", 64512, ""},
      {"+13335", 13335, ""},
      {"0004134", 4134, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", {}, "4294967296"},
      {"-1", {}, "-1"},
      {"+", {}, "+"},
      {"++1", {}, "++1"},
      {"1.5", {}, "1.5"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    // A new set for every row, so a size of 1 means that this value alone was filed, and in one
    // map.
    GeoIpRules g;
    add_geoip_rule(g, c.value, Policy::Direct);
    if (c.asn) {
      EXPECT_TRUE(g.countries.empty()) << c.value;
      EXPECT_EQ(g.asns.size(), 1u) << c.value;
      EXPECT_TRUE(g.asns.contains(*c.asn)) << c.value;
    } else {
      EXPECT_TRUE(g.asns.empty()) << c.value;
      EXPECT_EQ(g.countries.size(), 1u) << c.value;
      EXPECT_TRUE(g.countries.contains(std::string(c.country))) << c.value;
    }
  }
  // Both kinds share the maps, and a later rule replaces the policy.
  auto p = parse("[Rule]\nGEOIP,64512,PROXY\nIP-ASN,64512,DIRECT\nIP-ASN,CN,PROXY\nGEOIP,cn,REJECT\n", true);
  EXPECT_EQ(p.rules->geoip().asns.at(64512), Policy::Direct);
  EXPECT_EQ(p.rules->geoip().countries.at("cn"), Policy::Reject);
}

// The file reader: line ends that fall on the 8192-byte buffer boundary and
// lines longer than the buffer come out whole.
TEST(RuleFile, FileReaderJoinsLinesAcrossItsBuffer) {
  testing::TempDir dir;
  std::string text = "[Rule]\n";
  // Pad so that the CR of the next line is the buffer's last byte.
  std::string pad = "# " + std::string(kRuleFileBuffer - text.size() - 2 - std::string("DOMAIN,cr.test,DIRECT\r").size() - 1, 'x');
  // The lengths add up to one full buffer: 7 for "[Rule]" and its LF, 2 for "# ", 8160 of padding,
  // 1 for the LF and 22 for this line with its CR.
  text += pad + "\nDOMAIN,cr.test,DIRECT\r";
  // Guards the set-up: if the buffer size or the wording changed the sum, the test would stop here
  // instead of missing the boundary.
  ASSERT_EQ(text.size(), kRuleFileBuffer);
  // The LF that completes the cr.test line opens the second read, so the CR has to be stripped
  // after the pieces are joined. The suffix line then spreads over the second, third and fourth
  // reads.
  text += "\nDOMAIN-SUFFIX," + std::string(20000, 'a') + ".test,PROXY\r\n";
  text += "DOMAIN,last.test,REJECT";  // no line end
  auto path = dir.write("rules.conf", text);

  AclRulesBuilder b(false);
  std::vector<std::string> diags;
  b.set_diagnostics(&diags);
  // Binary mode keeps CR LF as two bytes on systems whose text mode would merge them and shift the
  // boundary.
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  parse_acl_file(b, f);
  // parse_acl_file leaves the file open, so the caller closes it.
  std::fclose(f);
  auto rules = b.finish(nullptr, std::nullopt);
  EXPECT_TRUE(diags.empty());
  EXPECT_EQ(rules->exact().at("cr.test"), Policy::Direct);
  EXPECT_EQ(rules->suffixes().at(std::string(20000, 'a') + ".test"), Policy::Proxy);
  EXPECT_EQ(rules->exact().at("last.test"), Policy::Reject);
}

TEST(RuleFile, PersistentReadErrorEndsTheFile) {
  testing::TempDir dir;
  // Reading a folder fails on every call; the parser must give up, not spin.
  std::FILE* f = std::fopen(dir.path().string().c_str(), "rb");
  // Some C libraries refuse a folder in fopen, and then there is no read error to test.
  if (!f) GTEST_SKIP() << "this system does not open folders as files";
  AclRulesBuilder b(false);
  // The first read fails with no bytes, is noted and cleared, and is tried once more; the second
  // failure in a row ends the parse. Returning at all is the main result here.
  parse_acl_file(b, f);
  std::fclose(f);
  auto rules = b.finish(nullptr, std::nullopt);
  // No bytes were read, so the builder finishes without rules.
  EXPECT_TRUE(rules->exact().empty());
}

}  // namespace
}  // namespace zelmio::core::acl
