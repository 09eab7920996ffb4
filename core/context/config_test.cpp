/*
 * Checks the two whole-text readers from JSON text to record or error message. Accepted texts are
 * compared field by field, mainly to pin down when a default applies and when a missing field
 * means none. Refused texts run through tables that pair each input with the start of its message.
 * The configuration tests mostly build their input from a shared valid `log` and `dns`, to which
 * each case adds its own keys.
 */
#include <gtest/gtest.h>

#include "core/context/config.h"

namespace zelmio::core::engine {
namespace {

// A bare key and value without outer braces, to be spliced into an object. `setting` is an
// explicit null, and `local_dns` is left out so that its defaults apply.
constexpr const char* kDns = R"("dns":{"setting":null,"platform":{"secure":"tls://1.1.1.1","bare":"1.1.1.1"}})";

// `extra` is either empty or starts with a comma. It lands after `dns` in the same object, which
// is what lets a case repeat that key.
std::string config_with(const std::string& extra) {
  return std::string(R"({"log":{"level":"debug","output":"console"},)") + kDns + extra + "}";
}

TEST(ConfigReader, DefaultsForAbsentRecords) {
  auto c = read_config(config_with(""));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->acl.main_rule_name, "default.conf");
  EXPECT_EQ(c->acl.manual_rule_name, "acl_manual.conf");
  EXPECT_EQ(c->acl.platform_rule_name, "acl_platform.conf");
  EXPECT_FALSE(c->acl.module || c->acl.geoip_name || c->acl.white_host);
  EXPECT_TRUE(c->ctl.report_flow);
  EXPECT_FALSE(c->ctl.report_log);
  EXPECT_EQ(c->ctl.proxy_mode, 1);
  EXPECT_FALSE(c->dns.setting);
  EXPECT_EQ(c->dns.local_dns.strategy, "fake_dns");
  // Only their presence is checked, because the texts depend on the settings.
  EXPECT_TRUE(c->dns.local_dns.direct_dns && c->dns.local_dns.proxy_dns);
}

// Keys come in another order than the readers list them, and unknown ones sit both inside `acl`
// and at the top level, one with a nested array and object that has to be skipped whole.
TEST(ConfigReader, RecordsAsTheApplicationWritesThem) {
  auto c = read_config(config_with(
      R"(,"ctl":{"report_flow":false,"report_log":true},"acl":{"main_rule_name":"acl_default.conf","module":["m"],)"
      R"("geoip_name":"geoip-cn-private.mmdb","white_host":null,"unknown":[1,{}]},"extra":1)"));
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->ctl.proxy_mode, 0);  // a ctl record without proxy_mode
  EXPECT_FALSE(c->ctl.report_flow);
  EXPECT_EQ(c->acl.main_rule_name, "acl_default.conf");
  EXPECT_FALSE(c->acl.manual_rule_name);  // absent inside a given acl means none
  EXPECT_EQ(*c->acl.geoip_name, "geoip-cn-private.mmdb");

  // Written out by hand since config_with already supplies a `dns` record, and a second one would
  // be a duplicate. Here `setting` is absent rather than null, and `mode` is an unknown key.
  auto d = read_config(std::string(R"({"log":{"level":"d","output":"o"},"dns":{"platform":{"secure":"s","bare":"b"},)")
                       + R"("local_dns":{"mode":2,"strategy":"fake_dns"}}})");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->dns.local_dns.strategy, "fake_dns");
  EXPECT_FALSE(d->dns.local_dns.direct_dns);
  EXPECT_FALSE(d->dns.local_dns.proxy_dns);
}

// Messages are matched by prefix because a position follows them; the loop checks separately that
// one is there. The null cases show that a record that may be left out still may not be null.
TEST(ConfigReader, RefusalsNameTheFault) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {R"({"dns":{"platform":{"secure":"s","bare":"b"}}})", "missing field `log`"},
      {R"({"log":{"level":"d","output":"o"}})", "missing field `dns`"},
      {config_with(R"(,"dns":{})"), "duplicate field `dns`"},
      {config_with(R"(,"ctl":{"report_flow":true,"report_log":false,"proxy_mode":256})"),
       "invalid value: integer `256`, expected u8"},
      {config_with(R"(,"ctl":{"report_flow":1,"report_log":false})"), "invalid type: integer `1`, expected a boolean"},
      {config_with(R"(,"ctl":null)"), "invalid type: null, expected struct ControlPanel"},
      {config_with(R"(,"acl":null)"), "invalid type: null, expected struct Acl"},
      {std::string(R"({"log":{"level":"d","output":"o"},"dns":{"platform":{"secure":"s","bare":"b"},"local_dns":null}})"),
       "invalid type: null, expected struct LocalDns"},
      {config_with("") + " {}", "trailing characters"},
      {"{", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    // Ends the test at the first text wrongly accepted, as there would be no error to read below.
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << r.error().display();
    EXPECT_NE(r.error().display().find(" at line "), std::string::npos) << r.error().display();
  }
}

TEST(OutboundReader, FieldsRangesAndExtraKeys) {
  auto o = read_outbound(R"({"id":-7,"tag":"s_5","settings":"ss://x","type":"share","name":"n","contry":"c"})");
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->id, -7);
  EXPECT_EQ(o->type, "share");
  // The array form, matched by position: id, tag, settings, type.
  auto arr = read_outbound(R"([1,"t","s","y"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->tag, "t");

  // 9223372036854775808 is 2^63, one more than an i64 can hold. The text with only `id` and
  // `settings` lacks two fields, and `tag` is named as the earlier one. `not json` starts like
  // `null` and fails inside the word, while `#` cannot start a value.
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {R"({"id":1.5,"tag":"t","settings":"s","type":"y"})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":9223372036854775808,"tag":"t","settings":"s","type":"y"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tag":"t","settings":"s","type":"y"})", "missing field `id`"},
      {R"({"id":1,"settings":"s"})", "missing field `tag`"},
      {R"([1,"t"])", "invalid length 2, expected struct Outbound with 4 elements"},
      {R"(not json)", "expected ident"},
      {R"(#)", "expected value"},
  };
  for (const auto& c : cases) {
    auto r = read_outbound(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << r.error().display();
  }
}

}  // namespace
}  // namespace zelmio::core::engine
