// The reports against the loopback fake backend: its certificates are made
// for this run and trusted through the extra-roots setting, and the payload
// key is drawn for this run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>

#include "backend_link/report.h"
#include "backend_link/reporter.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "tests/backend_link/backend_fixture.h"
#include "tests/support/block_on.h"
#include "tests/support/temp_dir.h"

namespace zelmio::backend_link {
namespace {

namespace json = boost::json;

class ReportBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zelmio::testing::TempDir("reports");
    std::array<std::uint8_t, PayloadKey::kSize> k{};
    ASSERT_TRUE(base::fill_random(k));
    key_ = new PayloadKey(k);
    std::string error;
    backend_ = tests::BackendFixture::start({"--instance", "main", "--instance", "rogue:self", "--instance", "h2:h2"},
                                            base::base64_encode(k), dir_->path().string(), &error)
                   .release();
    ASSERT_NE(backend_, nullptr) << error;
    ca_file_ = (dir_->path() / "trusted.pem").string();
    std::ofstream(ca_file_) << backend_->hello().at("ca_pem").as_string().c_str();
    rt_ = base::Runtime::create()->release();
  }
  static void TearDownTestSuite() {
    delete rt_;
    delete backend_;
    delete key_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    backend_->command({{"op", "clear"}});
  }

  static ReportSettings settings() {
    ReportSettings s{.key = *key_, .extra_roots_file = ca_file_, .proxies = core::common::http::ProxySettings{}};
    s.limit = std::chrono::milliseconds(800);
    return s;
  }
  static FlowHandler flow_handler(std::string url) {
    FlowHandler h;
    h.base_url = std::move(url);
    h.uid = 7;
    h.user = {7, 100, 50};
    h.device = Device{"did-1", "host-1", "1.0", "2.0", std::nullopt, "windows"};
    return h;
  }
  static TraceHandler trace_handler(std::string url) {
    auto f = flow_handler(std::move(url));
    return TraceHandler{f.base_url, f.device, f.uid};
  }
  static void scenario(const std::string& path, json::array replies, const std::string& instance = "main") {
    backend_->command({{"op", "scenario"}, {"instance", instance}, {"path", path}, {"replies", std::move(replies)}});
  }
  static json::array log() { return backend_->command({{"op", "log"}, {"instance", nullptr}}).at("log").as_array(); }
  std::string flow_outcome(const ReportSettings& s, const std::string& url) {
    auto r = zelmio::testing::block_on(*rt_, send_flow_report(s, flow_handler(url), 500, 3));
    if (!r) return r.error();
    return "uid " + std::to_string(r->uid) + " flow " + std::to_string(r->flow) + " pflow " + std::to_string(r->pflow);
  }

  static inline zelmio::testing::TempDir* dir_ = nullptr;
  static inline PayloadKey* key_ = nullptr;
  static inline tests::BackendFixture* backend_ = nullptr;
  static inline std::string ca_file_;
  static inline base::Runtime* rt_ = nullptr;
};

TEST_F(ReportBackend, FlowReportSendsTheExactRequestAndReadsTheBalance) {
  std::string url = backend_->instance_url("main") + "//";
  EXPECT_EQ(flow_outcome(settings(), url), "uid 7 flow 1000 pflow 0");
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0].as_object();
  EXPECT_EQ(e.at("method").as_string(), "POST");
  EXPECT_EQ(e.at("path").as_string(), "/api_v2/report_flow");
  std::string body = flow_report_body(flow_handler(url), 500, 3);
  EXPECT_EQ(body,
            R"({"uid":7,"flow":500,"line":3,"device_info":{"did":"did-1","host":"host-1","version":"1.0",)"
            R"("app_version":"2.0","app_sign":null,"platform":"windows"}})");
  EXPECT_EQ(e.at("raw_body").as_string(), encrypt_payload(*key_, body));
  std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 3);
  json::array expected_headers{json::array{"Host", "127.0.0.1:" + port}, json::array{"Accept", "*/*"},
                               json::array{"Content-Length", std::to_string(encrypt_payload(*key_, body).size())}};
  EXPECT_EQ(e.at("headers").as_array(), expected_headers);
}

TEST_F(ReportBackend, EveryFailureHasItsText) {
  auto enc = [](std::string_view plain) { return json::value(encrypt_payload(*key_, plain)); };
  struct Case {
    std::string name;
    json::object reply;
    std::string expected;  // a prefix where it ends in "*"
  } cases[] = {
      {"not found", {{"status", 404}}, "response status:404 Not Found"},
      {"redirect", {{"status", 302}}, "response status:302 Found"},
      {"status without phrase", {{"status", 599}}, "response status:599 <unknown status code>"},
      {"empty body", {{"raw", ""}}, "decode"},
      {"garbage", {{"raw", "<html>oops</html>"}}, "decode"},
      {"trailing garbage", {{"raw", enc(R"({"code":0,"msg":"ok","data":[7,1,2]} x)")}}, "json deserialize err"},
      {"not json", {{"raw", enc("hello")}}, "json deserialize err"},
      {"line break after the envelope", {{"raw", enc("{\"code\":0,\"msg\":\"ok\",\"data\":[7,1,2]}\n")}},
       "uid 7 flow 1 pflow 2"},
      {"refusal without data", {{"code", 1001}, {"msg", "no"}, {"data", nullptr}}, "response status:1001"},
      {"float balance", {{"data", {{"uid", 7}, {"flow", 1.5}, {"pflow", 0}}}}, "response status:0"},
      {"missing pflow", {{"data", {{"uid", 7}, {"flow", 1}}}}, "response status:0"},
      {"slower than the limit", {{"delay", 1.6}}, "network,e:operation timed out"},
      {"huge body", {{"huge", 4000000}}, "get date"},
      {"reset mid-body", {{"reset_after", 5}}, "get date"},
      {"body slower than the limit", {{"stall_after", 3}, {"stall", 1.6}}, "get date"},
      {"utf-16 body of its charset", {{"encoding", "utf-16-le"}, {"content_type", "text/plain; charset=utf-16"}},
       "uid 7 flow 1000 pflow 0"},
      {"utf-16 body labelled utf-8", {{"encoding", "utf-16-le"}}, "decode"},
  };
  for (const auto& c : cases) {
    scenario("/api_v2/report_flow", json::array{c.reply});
    EXPECT_EQ(flow_outcome(settings(), backend_->instance_url("main")), c.expected) << c.name;
  }
  auto untrusted = flow_outcome(settings(), backend_->instance_url("rogue"));
  EXPECT_TRUE(untrusted.starts_with("network,e:tls error: invalid peer certificate")) << untrusted;
  auto no_scheme = flow_outcome(settings(), "127.0.0.1:1");
  EXPECT_TRUE(no_scheme.starts_with("network,e:invalid url")) << no_scheme;
  auto refused = flow_outcome(settings(), std::string(backend_->hello().at("dead_urls").as_array()[0].as_string()));
  EXPECT_TRUE(refused.starts_with("network,e:tcp connect error")) << refused;
}

TEST_F(ReportBackend, TraceReportCarriesTheTextAndReturnsTheReplyData) {
  scenario("/api_v2/tracing", json::array{json::object{{"data", "Terminal"}}, json::object{{"data", 5}}});
  auto h = trace_handler(backend_->instance_url("main"));
  auto r = zelmio::testing::block_on(*rt_, send_trace_report(settings(), h, 1, "decode"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Terminal");
  r = zelmio::testing::block_on(*rt_, send_trace_report(settings(), h, 1, "decode"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response status:0");
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::serialize(entries[0].at("body")),
            R"({"uid":7,"type":1,"data":"decode","device_info":{"did":"did-1","host":"host-1","version":"1.0",)"
            R"("app_version":"2.0","app_sign":null,"platform":"windows"}})");
}

TEST_F(ReportBackend, AFailedReportIsFollowedByATraceOfItsText) {
  scenario("/api_v2/report_flow", json::array{json::object{{"status", 404}}});
  BackendReporter reporter(backend_->instance_url("main"), Device{"d", "h", "v", "a", "sig", "p"}, UserInfo{7, 100, 0},
                           std::make_shared<HttpsReportExchange>(settings()));
  auto flow = zelmio::testing::block_on(*rt_, reporter.reporter_report_flow(3, 600000));
  ASSERT_FALSE(flow);
  auto trace = zelmio::testing::block_on(*rt_, reporter.reporter_report_trace(1, flow.error().display()));
  ASSERT_TRUE(trace) << trace.error().display();
  EXPECT_EQ(*trace, "ok");
  auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("path").as_string(), "/api_v2/tracing");
  EXPECT_EQ(entries[1].at("body").at("data").as_string(), "response status:404 Not Found");
  EXPECT_EQ(entries[1].at("body").at("device_info").at("app_sign").as_string(), "sig");
  // A reply for this user replaces the balance.
  reporter = BackendReporter(backend_->instance_url("main"), Device{}, UserInfo{7, 100, 0},
                             std::make_shared<HttpsReportExchange>(settings()));
  scenario("/api_v2/report_flow", json::array{json::object{{"data", json::array{7, 0, 0}}}});
  auto ok = zelmio::testing::block_on(*rt_, reporter.reporter_report_flow(3, 600000));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, "ok");
  EXPECT_EQ(reporter.reporter_balance(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(ReportBackend, GoesThroughTheConnectProxyOfTheEnvironment) {
  auto s = settings();
  s.proxies.reset();  // read from the environment
  std::string proxy = std::string(backend_->hello().at("proxy_url").as_string());
  ::setenv("HTTPS_PROXY", ("http://user:secret@" + proxy.substr(7)).c_str(), 1);
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto outcome = flow_outcome(s, backend_->instance_url("main"));
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(outcome, "uid 7 flow 1000 pflow 0");
  auto heads = backend_->command({{"op", "proxy_log"}}).at("log").as_array();
  ASSERT_EQ(heads.size(), 1u);
  std::string head(heads[0].as_string());
  std::string url = backend_->instance_url("main");
  EXPECT_TRUE(head.starts_with("CONNECT " + url.substr(8) + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
  // A proxy that refuses: the failure names the proxy step, never its credentials.
  ::setenv("HTTPS_PROXY", ("http://user:secret@" + proxy.substr(7)).c_str(), 1);
  auto refused = flow_outcome(s, "https://localhost.invalid:1");
  ::unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(refused.starts_with("network,e:proxy error: CONNECT answered 403")) << refused;
  EXPECT_EQ(refused.find("secret"), std::string::npos);
}

// The same exchange with a backend that chooses HTTP/2: the request as the
// backend sees it, and the failures that HTTP/2 has its own way of causing.
TEST_F(ReportBackend, Http2BackendGetsTheSameRequestAndFailuresKeepTheirTexts) {
  std::string url = backend_->instance_url("h2");
  EXPECT_EQ(flow_outcome(settings(), url), "uid 7 flow 1000 pflow 0");
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0].as_object();
  EXPECT_EQ(e.at("protocol").as_string(), "h2");
  EXPECT_EQ(e.at("method").as_string(), "POST");
  EXPECT_EQ(e.at("path").as_string(), "/api_v2/report_flow");
  std::string body = flow_report_body(flow_handler(url), 500, 3);
  EXPECT_EQ(e.at("raw_body").as_string(), encrypt_payload(*key_, body));
  EXPECT_TRUE(e.at("content_type").is_null()) << "a report carries no content type";
  json::array expected_headers{json::array{":authority", url.substr(8)}, json::array{"accept", "*/*"},
                               json::array{"content-length", std::to_string(encrypt_payload(*key_, body).size())}};
  EXPECT_EQ(e.at("headers").as_array(), expected_headers);

  struct Case {
    std::string name;
    json::object reply;
    std::string expected;
  } cases[] = {
      {"not found", {{"status", 404}}, "response status:404 Not Found"},
      {"empty body", {{"raw", ""}}, "decode"},
      {"refusal without data", {{"code", 1001}, {"data", nullptr}}, "response status:1001"},
      {"slower than the limit", {{"delay", 1.6}}, "network,e:operation timed out"},
      {"RST_STREAM mid-body", {{"reset_after", 5}}, "get date"},
      {"GOAWAY mid-body", {{"goaway_after", 5}}, "get date"},
      {"latin-1 body", {{"encoding", "latin-1"}, {"content_type", "text/plain; charset=iso-8859-1"}},
       "uid 7 flow 1000 pflow 0"},
  };
  for (const auto& c : cases) {
    scenario("/api_v2/report_flow", json::array{c.reply}, "h2");
    EXPECT_EQ(flow_outcome(settings(), url), c.expected) << c.name;
  }
  // A trace report after a failed one, on a new connection of its own.
  scenario("/api_v2/tracing", json::array{json::object{{"data", "Terminal"}}}, "h2");
  auto trace = zelmio::testing::block_on(*rt_, send_trace_report(settings(), trace_handler(url), 1, "get date"));
  ASSERT_TRUE(trace) << trace.error();
  EXPECT_EQ(*trace, "Terminal");
}

// HTTPS_PROXY naming an https:// proxy: a TLS connection to the proxy, the
// CONNECT with its credentials inside it, then the backend's TLS inside that.
TEST_F(ReportBackend, GoesThroughAnHttpsProxy) {
  std::string proxy = std::string(backend_->hello().at("https_proxy_url").as_string());
  auto s = settings();
  s.proxies = core::common::http::proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return "https://user:secret@" + proxy.substr(8);
    return std::nullopt;
  });
  std::string url = backend_->instance_url("main");
  EXPECT_EQ(flow_outcome(s, url), "uid 7 flow 1000 pflow 0");
  auto heads = backend_->command({{"op", "proxy_log"}}).at("log").as_array();
  ASSERT_EQ(heads.size(), 1u);
  std::string head(heads[0].as_string());
  EXPECT_TRUE(head.starts_with("CONNECT " + url.substr(8) + " HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
  ASSERT_EQ(log().size(), 1u);
  // The proxy's own certificate is checked like the backend's.
  auto untrusting = s;
  untrusting.extra_roots_file.clear();
  auto refused = flow_outcome(untrusting, url);
  EXPECT_TRUE(refused.starts_with("network,e:")) << refused;
  EXPECT_NE(refused.find("invalid peer certificate"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("secret"), std::string::npos) << refused;
}

// A plain http:// backend behind HTTP_PROXY: the request goes to the proxy
// in absolute form with the proxy's credentials, and is answered as usual.
TEST_F(ReportBackend, PlainHttpReportGoesThroughAnHttpProxy) {
  std::string proxy = std::string(backend_->hello().at("proxy_url").as_string());
  auto s = settings();
  s.proxies = core::common::http::proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return "http://user:secret@" + proxy.substr(7);
    return std::nullopt;
  });
  std::string url = std::string(backend_->hello().at("http_url").as_string());
  EXPECT_EQ(flow_outcome(s, url), "uid 7 flow 1000 pflow 0");
  auto heads = backend_->command({{"op", "proxy_log"}}).at("log").as_array();
  ASSERT_EQ(heads.size(), 1u);
  std::string head(heads[0].as_string());
  EXPECT_TRUE(head.starts_with("POST " + url + "/api_v2/report_flow HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << head;
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("instance").as_string(), "http");
  EXPECT_EQ(entries[0].at("raw_body").as_string(), encrypt_payload(*key_, flow_report_body(flow_handler(url), 500, 3)));
}

TEST_F(ReportBackend, GoesThroughASocks5Proxy) {
  std::string socks = std::string(backend_->hello().at("socks_url").as_string());
  std::string port = socks.substr(socks.rfind(':') + 1);
  std::string target = backend_->instance_url("main");
  struct Case {
    std::string proxy;
    std::string logged;  // user@host:port as the proxy saw the request
  } cases[] = {
      // socks5h leaves the name to the proxy; socks5 resolves it here.
      {"socks5h://user:secret@127.0.0.1:" + port, "user@localhost:" + target.substr(target.rfind(':') + 1)},
      {"socks5://127.0.0.1:" + port, "@127.0.0.1:" + target.substr(target.rfind(':') + 1)},
  };
  for (const auto& c : cases) {
    backend_->command({{"op", "clear"}});
    auto s = settings();
    s.proxies = core::common::http::proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
      if (name == "ALL_PROXY") return c.proxy;
      return std::nullopt;
    });
    // The server certificate names localhost too.
    EXPECT_EQ(flow_outcome(s, "https://localhost:" + target.substr(target.rfind(':') + 1)), "uid 7 flow 1000 pflow 0")
        << c.proxy;
    auto seen = backend_->command({{"op", "proxy_log"}}).at("log").as_array();
    ASSERT_EQ(seen.size(), 1u) << c.proxy;
    EXPECT_EQ(seen[0].as_string(), c.logged);
  }
  auto s = settings();
  s.proxies = core::common::http::proxy_settings_from([&](std::string_view name) -> std::optional<std::string> {
    if (name == "all_proxy") return "socks5h://user:wrong@127.0.0.1:" + port;
    return std::nullopt;
  });
  auto refused = flow_outcome(s, target);
  EXPECT_EQ(refused, "network,e:socks error: authentication refused");
}

}  // namespace
}  // namespace zelmio::backend_link
