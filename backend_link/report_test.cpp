#include <gtest/gtest.h>

#include "backend_link/report.h"
#include "backend_link/reporter.h"

namespace zelmio::backend_link {
namespace {

using Flow = ReportFlowResponse;
using Data = std::variant<std::monostate, ReportFlowResponse, std::string>;

TEST(ReadApiEnvelope, AcceptsOneDocumentAndConvertsTheDataOrDropsIt) {
  struct Case {
    std::string text;
    EnvelopeData kind;
    std::optional<std::int32_t> code;  // none: the reply is refused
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
    ASSERT_EQ(env.has_value(), c.code.has_value()) << c.text;
    if (!env) continue;
    EXPECT_EQ(env->code, *c.code) << c.text;
    EXPECT_EQ(env->data, c.data) << c.text;
  }
}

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
  t.device.app_sign = "s";
  EXPECT_EQ(trace_report_body(t, -1, "network,e:x\n"),
            R"({"uid":9,"type":-1,"data":"network,e:x\n","device_info":{"did":"d\"1","host":"h","version":"1.0",)"
            R"("app_version":"2.0","app_sign":"s","platform":"windows"}})");
}

TEST(ReportUrl, DropsEveryTrailingSlashAndAddsNoSeparator) {
  EXPECT_EQ(report_url("https://h", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h/", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h///", "/p"), "https://h/p");
  EXPECT_EQ(report_url("https://h/api", "/p"), "https://h/api/p");
}

}  // namespace
}  // namespace zelmio::backend_link
