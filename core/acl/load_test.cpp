/*
 * Tests rule loading end to end on real files in temporary folders. Each test writes rule files
 * under acl/, loads them through an Acl configuration and checks the resulting rule set, or the
 * error when the main file cannot be used. They cover precedence between files, names that point
 * outside the folder, damaged GeoIP databases and white hosts. The database tests need a writer
 * tool and are skipped without it.
 */
#include <gtest/gtest.h>

#include "core/acl/load.h"
#include "core/acl/route.h"
#include "core/acl/test_support.h"
#include "core/context/context.h"
#include "core/context/state.h"

namespace zelmio::core::acl {
namespace {

using common::Address;
using common::DomainName;
using common::SocketAddrV4;
using testing::TempDir;

// Names all three rule files whether or not a test writes them, so an unwritten one exercises the
// missing-file path.
engine::Acl acl_config(std::string main = "main.conf") {
  engine::Acl a;
  a.main_rule_name = std::move(main);
  a.manual_rule_name = "manual.conf";
  a.platform_rule_name = "platform.conf";
  return a;
}

Address dom(std::string name, std::uint16_t port = 443) { return DomainName{std::move(name), port}; }
Address v4(base::Ipv4Octets ip, std::uint16_t port = 443) { return SocketAddrV4{ip, port}; }

// Records a failure and returns null instead of stopping the test, so callers assert on the
// pointer before using it.
std::shared_ptr<const AclRules> load_ok(const TempDir& dir, const engine::Acl& acl) {
  auto r = load_acl_rules(dir.path().string(), acl);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : nullptr;
}

TEST(AclLoad, MainFileIsRequiredAndTheOthersAreOptional) {
  TempDir dir;
  dir.write("acl/manual.conf", "[Rule]\nDOMAIN,manual.test,DIRECT\n");
  dir.write("acl/platform.conf", "[Rule]\nDOMAIN,platform.test,DIRECT\n");
  // Two of the three files exist here; the absent main file alone makes the load fail.
  auto missing = load_acl_rules(dir.path().string(), acl_config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "load main rule failed!");

  // The engine reports it behind its own prefix.
  engine::Config cfg;
  cfg.acl = acl_config();
  auto ctx = acl::load_acl({}, dir.path().string(), cfg);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().display(), "load acl rule file failed:load main rule failed!");

  // The reverse case in a fresh folder: with the main file alone, the missing manual and platform
  // files cost nothing.
  TempDir only_main;
  only_main.write("acl/main.conf", "[Rule]\nDOMAIN,main.test,PROXY\n");
  auto rules = load_ok(only_main, acl_config());
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->exact().size(), 1u);
  EXPECT_EQ(rules->exact().at("main.test"), Policy::Proxy);
}

TEST(AclLoad, ManualNamesWinAndMainNetworksWin) {
  TempDir dir;
  dir.write("acl/manual.conf", "[Rule]\nDOMAIN,both.test,DIRECT\nIP-CIDR,10.0.0.0/8,DIRECT\nGEOIP,CN,DIRECT\n");
  dir.write("acl/platform.conf", "[Rule]\nDOMAIN,both.test,REJECT\nDOMAIN-KEYWORD,tube,PROXY\n");
  dir.write("acl/module/m1.conf", "[Rule]\nDOMAIN-KEYWORD,youtube,DIRECT\nDOMAIN,module.test,DIRECT\n");
  dir.write("acl/m1.conf", "[Rule]\nDOMAIN,wrong-folder.test,DIRECT\n");
  dir.write("acl/main.conf", "[Rule]\nDOMAIN,both.test,PROXY\nIP-CIDR,10.0.0.0/8,PROXY\nGEOIP,cn,REJECT\n");
  auto acl = acl_config();
  // m1.conf exists both in acl/module and in acl itself, which shows which folder is searched;
  // absent.conf must be skipped.
  acl.module = std::vector<std::string>{"m1.conf", "absent.conf"};
  // Having a name set is what lets GEOIP lines in, so the country rules load even though no reader
  // can be opened.
  acl.geoip_name = "geo.mmdb";  // configured, though absent
  auto rules = load_ok(dir, acl);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->exact().at("both.test"), Policy::Direct);
  EXPECT_EQ(match_cidr_rules(*rules, v4({10, 1, 2, 3})), Policy::Proxy);
  // "CN" and "cn" share one lower-case key, and the main file's later REJECT replaces the manual
  // DIRECT.
  EXPECT_EQ(rules->geoip().countries.at("cn"), Policy::Reject);
  EXPECT_EQ(rules->geoip().reader, nullptr);
  // Modules come from the module sub-folder; keywords merge across files.
  EXPECT_EQ(rules->exact().count("module.test"), 1u);
  EXPECT_EQ(rules->exact().count("wrong-folder.test"), 0u);
  // "youtube" is gone although its file was read later: any text containing it also contains
  // "tube", which is kept with its own policy.
  EXPECT_EQ(rules->keywords(), (std::vector<KeywordRule>{{"tube", Policy::Proxy}}));
}

TEST(AclLoad, DefaultNamesApplyWithoutAnAclObject) {
  TempDir dir;
  dir.write("acl/default.conf", "[Rule]\nDOMAIN,default.test,DIRECT\n");
  dir.write("acl/acl_manual.conf", "[Rule]\nDOMAIN,manual.test,DIRECT\n");
  dir.write("acl/acl_platform.conf", "[Rule]\nDOMAIN,platform.test,DIRECT\nGEOIP,CN,DIRECT\n");
  auto rules = load_ok(dir, engine::Acl::defaults());
  ASSERT_TRUE(rules);
  // Each default file gives one name, so three entries prove that all three were found.
  EXPECT_EQ(rules->exact().size(), 3u);
  EXPECT_TRUE(rules->geoip().countries.empty());  // no database configured: GEOIP refused
  EXPECT_FALSE(rules->white_hosts().has_value());
}

TEST(AclLoad, NamesThatLeaveTheAclFolderAreRefused) {
  // A step is refused when it is exactly "..", so "..hidden.conf" and "a..b" pass. Backslashes
  // split steps and drive letters are refused on every platform, not just Windows.
  struct Case {
    const char* name;
    bool confined;
  } cases[] = {
      {"main.conf", true},       {"sub/main.conf", true},    {"..hidden.conf", true},    {"a..b", true},
      {"../main.conf", false},   {"..", false},              {"a/../../x", false},       {"a\\..\\x", false},
      {"/etc/passwd", false},    {"\\\\host\\share", false}, {"C:\\rules.conf", false},  {"c:rules.conf", false},
      {"", false},               {"\\rules.conf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_confined_name(c.name), c.confined) << c.name;

  // Real files outside the folder exist, so only the refusal keeps them out.
  TempDir dir;
  dir.write("outside.conf", "[Rule]\nDOMAIN,outside.test,REJECT\n");
  dir.write("acl/main.conf", "[Rule]\nDOMAIN,main.test,PROXY\nGEOIP,CN,DIRECT\n");
  // From acl/ this name would reach the real outside.conf, so the failure comes from the name
  // check and not from a missing file.
  auto outside_main = load_acl_rules(dir.path().string(), acl_config("../outside.conf"));
  ASSERT_FALSE(outside_main);
  EXPECT_EQ(outside_main.error(), "load main rule failed!");
  // Joining a folder with an absolute path yields the absolute path, so without the check this
  // file would open.
  auto absolute_main = load_acl_rules(dir.path().string(), acl_config((dir.path() / "outside.conf").string()));
  EXPECT_FALSE(absolute_main);

  auto acl = acl_config();
  acl.manual_rule_name = "../outside.conf";
  acl.platform_rule_name = (dir.path() / "outside.conf").string();
  // Modules are joined to acl/module, so leaving for the top folder takes two steps up.
  acl.module = std::vector<std::string>{"../../outside.conf"};
  auto rules = load_ok(dir, acl);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->exact().count("outside.test"), 0u);
  EXPECT_EQ(rules->exact().count("main.test"), 1u);

  // Placed after the rule-file checks so that those still run on machines without the writer.
  ZELMIO_SKIP_WITHOUT_GEOIP_WRITER();
  // A valid database outside the folder: a null reader below can then be blamed on its name alone.
  testing::write_geoip(dir.path() / "outside.mmdb", "1.0.0.0/8 CN -\n");
  acl.geoip_name = "../outside.mmdb";
  rules = load_ok(dir, acl);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->geoip().reader, nullptr);
  EXPECT_EQ(rules->geoip().countries.at("cn"), Policy::Direct);  // still configured, just never matching
}

TEST(AclLoad, DamagedOrMissingDatabaseLeavesNoReader) {
  ZELMIO_SKIP_WITHOUT_GEOIP_WRITER();
  TempDir dir;
  dir.write("acl/main.conf", "[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,4134,REJECT\n");
  testing::write_geoip(dir.path() / "acl/good.mmdb", "1.0.0.0/8 CN 4134\n2001:db8::/32 CN 4134\n");
  std::string good;
  {
    // Reads the valid file back as raw bytes, from which the damaged variants are cut.
    std::ifstream in(dir.path() / "acl/good.mmdb", std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the cuts below: taking 20 bytes off a shorter file would wrap the unsigned length.
  ASSERT_GT(good.size(), 64u);
  dir.write("acl/truncated.mmdb", good.substr(0, good.size() / 2));
  // A MaxMind DB keeps its metadata at the end of the file, so losing 20 bytes damages that part
  // and leaves the search tree whole.
  dir.write("acl/cut-metadata.mmdb", good.substr(0, good.size() - 20));
  dir.write("acl/text.mmdb", "this is not a database\n");
  dir.write("acl/empty.mmdb", "");
  std::filesystem::create_directories(dir.path() / "acl/folder.mmdb");
  for (const char* name : {"truncated.mmdb", "cut-metadata.mmdb", "text.mmdb", "empty.mmdb", "absent.mmdb", "folder.mmdb"}) {
    auto acl = acl_config();
    acl.geoip_name = name;
    auto rules = load_ok(dir, acl);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->geoip().reader, nullptr) << name;
    EXPECT_EQ(evaluate_rules(*rules, v4({1, 2, 3, 4})), Policy::NoMatch) << name;
  }
  // The control case: same rules and address with the intact file. Both rules fit this record, and
  // the country's DIRECT wins over the ASN's REJECT.
  auto acl = acl_config();
  acl.geoip_name = "good.mmdb";
  auto rules = load_ok(dir, acl);
  ASSERT_TRUE(rules && rules->geoip().reader);
  EXPECT_EQ(evaluate_rules(*rules, v4({1, 2, 3, 4})), Policy::Direct);

  // A search tree full of junk behind intact metadata: look-ups may find
  // nothing or anything, but they stay inside the file.
  std::string junk = good;
  // Overwrites the first half and leaves the metadata at the end. The pattern is fixed, starting
  // 0xA5, 0xBA, so each run meets the same junk.
  for (std::size_t i = 0; i < junk.size() / 2; ++i) junk[i] = static_cast<char>(0xA5 ^ (i * 31));
  dir.write("acl/junk-tree.mmdb", junk);
  acl.geoip_name = "junk-tree.mmdb";
  auto junk_rules = load_ok(dir, acl);
  ASSERT_TRUE(junk_rules);
  // Opening may fail or succeed on such a file; both are accepted, and look-ups make sense just in
  // the second case.
  if (junk_rules->geoip().reader) {
    // Varies the first IPv4 byte to send the search down many branches of the junk tree, with an
    // IPv6 look-up beside each. The results are dropped because any answer is acceptable.
    for (unsigned a = 0; a < 256; ++a) {
      (void)evaluate_rules(*junk_rules, v4({static_cast<std::uint8_t>(a), 1, 2, 3}));
      (void)geoip_is_cn(*junk_rules, boost::asio::ip::make_address_v6("2001:db8::" + std::to_string(a)));
    }
  }
}

TEST(AclLoad, WhiteHostsComeFromUrlsAndCollapse) {
  TempDir dir;
  dir.write("acl/main.conf", "[Rule]\n");
  auto acl = acl_config();
  // Six texts leave three entries. The two https URLs differ in letter case and path yet give one
  // host on port 443, the explicit 8080 is kept apart, and the IPv6 URL adds nothing.
  acl.white_host = std::vector<std::string>{"https://Pay.Example.test", "https://pay.example.TEST/x",
                                            "pay.example.test", "http://pay.example.test:8080",
                                            "custom://pay.example.test", "http://[::1]/"};
  auto rules = load_ok(dir, acl);
  ASSERT_TRUE(rules && rules->white_hosts());
  EXPECT_EQ(*rules->white_hosts(), (WhiteHostSet{dom("pay.example.test", 443), dom("pay.example.test", 8080),
                                                 dom("pay.example.test", 80)}));

  // An unusable text is dropped, but the set itself is still present and empty, unlike the missing
  // set when no white hosts are configured.
  acl.white_host = std::vector<std::string>{"not a url"};
  rules = load_ok(dir, acl);
  ASSERT_TRUE(rules && rules->white_hosts());
  EXPECT_TRUE(rules->white_hosts()->empty());
}

}  // namespace
}  // namespace zelmio::core::acl
