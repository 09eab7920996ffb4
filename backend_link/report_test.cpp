/*
 * Table-driven checks of the functions that a backend report is built from: the JSON bodies and
 * the URL on the way out, and the charset decoding and envelope parsing of the reply on the way
 * back. They are called directly on literal strings, with no network or event loop. The table rows
 * hold an input with its expected result, and a failure there prints the row's text or name. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "backend_link/report.h"
#include "backend_link/reporter.h"

namespace zelmio::backend_link {
namespace {

using Flow = ReportFlowResponse;
using Data = std::variant<std::monostate, ReportFlowResponse, std::string>;

// The envelope and its data fail separately. A code that is a string, a fraction or 2147483648
// (one above the int32 maximum), a missing msg or text after the document refuses the whole reply.
// Data of the wrong shape is only dropped, so a flow of 9223372036854775808, one above the int64
// maximum, still gives code 0.
TEST(ReadApiEnvelope, AcceptsOneDocumentAndConvertsTheDataOrDropsIt) {
  struct Case {
    std::string text;
    EnvelopeData kind;
    std::optional<std::int32_t> code;  // none: the reply is refused
    // An empty {} is std::monostate, the first alternative: the envelope was accepted without
    // usable data. In refused rows it is not compared.
    Data data;
  } cases[] = {
      {R"({"code":0,"msg":"ok","data":{"uid":7,"flow":1,"pflow":2}})", EnvelopeData::Flow, 0, Flow{7, 1, 2}},
      {R"({"code":0,"msg":"ok","data":{"pflow":2,"x":[],"flow":1,"uid":7}})", EnvelopeData::Flow, 0, Flow{7, 1, 2}},
      {R"({"code":0,"msg":"ok","data":[7,1,2]})" "\r\n\t ", EnvelopeData::Flow, 0, Flow{7, 1, 2}},
      {R"({"code":0,"msg":"ok","data":[7,1]})", EnvelopeData::Flow, 0, {}},
      {R"({"code":0,"msg":"ok","data":{"uid":7,"flow":1}})", EnvelopeData::Flow, 0, {}},
      {R"({"code":0,"msg":"ok","data":{"uid":7,"flow":1.0,"pflow":2}})", EnvelopeData::Flow, 0, {}},
      {R"({"code":0,"msg":"ok","data":{"uid":7,"flow":9223372036854775808,"pflow":2}})", EnvelopeData::Flow, 0, {}},
      {R"({"code":1001,"msg":"no"})", EnvelopeData::Flow, 1001, {}},
      {R"({"code":-3,"msg":"no","data":null})", EnvelopeData::Text, -3, {}},
      {R"({"code":0,"msg":"ok","data":"Terminal"})", EnvelopeData::Text, 0, std::string("Terminal")},
      {R"({"code":0,"msg":"ok","data":5})", EnvelopeData::Text, 0, {}},
      // The last of a repeated member counts.
      {R"({"code":1,"msg":"a","code":2,"msg":"b","data":"x"})", EnvelopeData::Text, 2, std::string("x")},
      {R"({"code":0,"msg":"ok"} x)", EnvelopeData::Text, std::nullopt, {}},
      {R"({"code":0,"msg":"ok"}{})", EnvelopeData::Text, std::nullopt, {}},
      {"not json", EnvelopeData::Text, std::nullopt, {}},
      {"", EnvelopeData::Text, std::nullopt, {}},
      {"[1,2]", EnvelopeData::Text, std::nullopt, {}},
      {R"({"code":"0","msg":"ok"})", EnvelopeData::Text, std::nullopt, {}},
      {R"({"code":0.5,"msg":"ok"})", EnvelopeData::Text, std::nullopt, {}},
      {R"({"code":2147483648,"msg":"ok"})", EnvelopeData::Text, std::nullopt, {}},
      {R"({"code":0})", EnvelopeData::Text, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto env = read_api_envelope(c.text, c.kind);
    // Stops the test unless both optionals agree, so after the continue below both hold a value
    // and may be dereferenced.
    ASSERT_EQ(env.has_value(), c.code.has_value()) << c.text;
    if (!env) continue;
    EXPECT_EQ(env->code, *c.code) << c.text;
    EXPECT_EQ(env->data, c.data) << c.text;
  }
}

// Whole strings are compared, so member order and the lack of spaces count as part of the format.
// The quote in did and the newline in data must come out escaped.
TEST(ReportBodies, CompactJsonWithMembersInOrderAndANullSign) {
  FlowHandler f;
  f.uid = -7;
  f.device = Device{"d\"1", "h", "1.0", "2.0", std::nullopt, "windows"};
  EXPECT_EQ(flow_report_body(f, 500, 3),
            R"({"uid":-7,"flow":500,"line":3,"device_info":{"did":"d\"1","host":"h","version":"1.0",)"
            R"("app_version":"2.0","app_sign":null,"platform":"windows"}})");
  TraceHandler t;
  t.uid = 9;
  t.device = f.device;
  // The copied device differs only in its sign, which covers the set optional after the null one
  // above.
  t.device.app_sign = "s";
  EXPECT_EQ(trace_report_body(t, -1, "network,e:x\n"),
            R"({"uid":9,"type":-1,"data":"network,e:x\n","device_info":{"did":"d\"1","host":"h","version":"1.0",)"
            R"("app_version":"2.0","app_sign":"s","platform":"windows"}})");
}

// The slash between base and path comes from the path itself, and a path within the base, such as
// /api, must survive the trimming.
TEST(ReportUrl, DropsEveryTrailingSlashAndAddsNoSeparator) {
  EXPECT_EQ(report_url("https://h", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h/", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h///", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h/api", "/p"), "https://h/api/p");
}

// ISO-8859-1 is decoded as windows-1252, so byte 0x80 becomes the euro sign. In the lone surrogate
// row, 00 D8 reads as 0xD800 without a partner and the x is half a unit, which makes two
// replacement characters.
TEST(ReplyBodyText, DecodesByTheCharsetOfTheContentType) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // Bodies with NUL bytes need the s suffix, because a plain literal would end at the first NUL.
    // Literals are split after \xFF where a b follows, since the b would be read as another hex
    // digit.
    std::string body;
    std::optional<std::string_view> type;
    std::string text;
  } cases[] = {
      {"no content type is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"no charset is UTF-8", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
      {"malformed UTF-8 is replaced", "a\xFF" "b", "text/plain; charset=utf-8", "a\xEF\xBF\xBD" "b"},
      {"latin-1, quoted and in capitals", "caf\xE9 \x80", "text/plain; CharSet=\"ISO-8859-1\"",
       "caf\xC3\xA9 \xE2\x82\xAC"},
      {"charset after another parameter", "\xE9", "text/plain;format=flowed; charset=windows-1252", "\xC3\xA9"},
      {"utf-16 is little-endian", "o\0k\0"s, "text/plain; charset=utf-16", "ok"},
      {"utf-16be with a surrogate pair", "\xD8\x3D\xDE\x00\0!"s, "text/plain; charset=UTF-16BE",
       "\xF0\x9F\x98\x80!"},
      {"lone surrogate and odd byte", "\x00\xD8x"s, "text/plain; charset=utf-16le", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown label is UTF-8", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
      {"a BOM overrides the label", "\xFF\xFEo\0k\0"s, "text/plain; charset=utf-8", "ok"},
      {"a UTF-8 BOM is dropped", "\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_body_text(c.body, c.type), c.text) << c.name;
}

}  // namespace
}  // namespace zelmio::backend_link
