// Our HTTP client over HTTP/2 (chosen by ALPN) against real servers on
// loopback: Debian's nghttpd, and tests/fixtures/h2_origin.py for the paths
// a well-behaved server never takes (resets, GOAWAY, oversized heads,
// silence).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/pem.h"
#include "base/runtime.h"
#include "core/common/http/client.h"
#include "core/common/http/h2.h"
#include "tests/support/block_on.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trusting_config.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/stream/stream.h"

namespace zelmio::core::common::http {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

using testing::config_trusting;
using testing::read_file;

// Builds the request that send() takes. With just a url it is a GET with no headers and no body.
Request req(std::string url, std::string method = "GET", Headers headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The h2 origin fixture, with its CA trusted.
class H2Origin : public ::testing::Test {
 protected:
  // Has to run before url() or send(), which need the port and the trusted CA it sets. An ASSERT
  // in here returns from start() only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  void start(const std::string& alpn = "h2,http/1.1") {
    ASSERT_TRUE(dir_.ok());
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(ZELMIO_SOURCE_DIR) + "/tests/fixtures/h2_origin.py", dir_.path().string(), "--alpn",
        alpn});
    // The hello line is JSON and carries the port the fixture listens on. ca.pem is read after it,
    // from the folder the fixture was given.
    auto hello = child_->read_line(30s);
    ASSERT_FALSE(hello.empty()) << "h2_origin.py did not start (needs python3-h2 and python3-cryptography)";
    port_ = static_cast<int>(boost::json::parse(hello).at("port").as_int64());
    options_.tls = config_trusting(read_file(dir_.path() / "ca.pem"));
    options_.total_limit = 10s;
    options_.proxies = {};
  }
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // options_ is read at each call, so a test can change a limit or the trust between start() and
  // send(). The request is held by value here because it must last until block_on returns.
  std::expected<Response, HttpError> send(Request r) { return testing::block_on(*rt_, send_request(options_, r)); }

  // Before the fixture's folder goes, and first of all: the runtime.
  std::unique_ptr<base::Runtime> rt_ = std::move(*base::Runtime::create({.worker_threads = 2}));
  TempDir dir_{"h2origin"};
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  ClientOptions options_;
};

TEST_F(H2Origin, RequestGoesOutAsHttp2WithItsHeadersAndBody) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Connection comes in through the default headers and Transfer-Encoding through the request's
  // own, so dropping what HTTP/2 forbids is checked on both ways in.
  options_.default_headers = {{"User-Agent", "zelmio"}, {"Connection", "keep-alive"}};
  auto r = send(req(url("/echo"), "POST",
                    {{"Content-Type", "text/plain"}, {"X-Trace", "7"}, {"Transfer-Encoding", "chunked"}},
                    "report body"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->protocol, "h2");
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  auto echo = boost::json::parse(r->body).as_object();
  EXPECT_EQ(echo.at("method").as_string(), "POST");
  EXPECT_EQ(echo.at("scheme").as_string(), "https");
  EXPECT_EQ(echo.at("authority").as_string(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(echo.at("path").as_string(), "/echo");
  EXPECT_EQ(echo.at("body").as_string(), "report body");
  // Lower-case names, nothing that only an HTTP/1 connection means.
  EXPECT_EQ(boost::json::serialize(echo.at("headers")),
            R"([["user-agent","zelmio"],["content-type","text/plain"],["x-trace","7"],["content-length","11"]])");
}

TEST_F(H2Origin, ServerThatChoosesHttp11IsSpokenToInHttp11) {
  ASSERT_NO_FATAL_FAILURE(start("http/1.1"));
  auto r = send(req(url("/")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->protocol, "http/1.1");
  EXPECT_EQ(r->body, "h1 ok");
}

TEST_F(H2Origin, GoawayThatKeepsTheStreamLetsTheResponseEnd) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = send(req(url("/goaway-keep")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "kept");
}

struct Misbehaviour {
  const char* path;
  FailureStage stage;
  const char* text;
};
// Names the case by its path in test listings.
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.path; }

// H2Origin already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class H2Misbehaviour : public H2Origin, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(H2Misbehaviour, EndsWithTheStageAndText) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = send(req(url(GetParam().path)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, GetParam().stage);
  EXPECT_EQ(r.error().text, GetParam().text);
}

// The stage tells how far the response had come: Send up to its head, Body once the head was
// there. The last row sets no body_limit, so it counts on the default of ClientOptions being under
// 2000000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Origin, H2Misbehaviour,
    ::testing::Values(Misbehaviour{"/rst-head", FailureStage::Send, "reply error: stream reset: REFUSED_STREAM"},
                      Misbehaviour{"/rst-body", FailureStage::Body, "body error: stream reset: INTERNAL_ERROR"},
                      Misbehaviour{"/goaway-body", FailureStage::Body,
                                   "body error: stream refused: the server is going away"},
                      Misbehaviour{"/big-head", FailureStage::Send, "reply error: response header list too large"},
                      Misbehaviour{"/size/2000000", FailureStage::Body, "body error: body limit exceeded"}));

TEST_F(H2Origin, BodyOverTheLimitWithoutALengthIsRefusedWhileReading) {
  ASSERT_NO_FATAL_FAILURE(start());
  options_.body_limit = 100;
  // /echo sends no content-length: the limit bites on the bytes.
  auto r = send(req(url("/echo"), "POST", {}, std::string(200, 'q')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::Body);
  EXPECT_EQ(r.error().text, "body error: body limit exceeded");
}

TEST_F(H2Origin, UntrustedCertificateFailsBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Comes after start(), which would otherwise put the trusting config back.
  options_.tls = config_trusting("");
  auto r = send(req(url("/echo")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::Send);
  EXPECT_TRUE(r.error().text.starts_with("tls error: ")) << r.error().text;
}

// The connection itself, driven directly.
class H2ConnectionTest : public H2Origin {
 protected:
  std::shared_ptr<H2Connection> connect(H2Settings settings = {}) {
    return testing::block_on(*rt_, open(settings));
  }
  // Opens TCP, then TLS, then hands the stream to H2Connection on the executor this coroutine runs
  // on. A failed connect or handshake gives a null pointer without a reason, so tests check the
  // result first.
  base::Task<std::shared_ptr<H2Connection>> open(H2Settings settings) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::tcp::socket s(ex);
    boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port_));
    auto [ec] = co_await s.async_connect(to, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return nullptr;
    tls::TlsConnector connector{options_.tls};
    // The literal always parses, so the result is dereferenced without a check.
    tls::ServerName name(*tls::parse_ip_address("127.0.0.1"));
    std::vector<base::Bytes> alpn;
    // h2 is the only protocol offered, and what the server chose is not looked at here, so start()
    // must have been called with a list that includes h2.
    alpn.push_back(base::Bytes{'h', '2'});
    auto t = co_await tls::tls_connect(connector, std::move(name), TcpTransport(std::move(s)), std::move(alpn));
    if (!t) co_return nullptr;
    co_return H2Connection::start(AnyStream(std::move(*t)), ex, settings);
  }
  static H2Headers get(int port, const std::string& path) {
    return {{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1:" + std::to_string(port)},
            {":path", path}};
  }
  // Waits for the head, then reads until a read returns 0, which marks the end of the body. The
  // exchange is taken by reference and must outlive the task; the tests hold it in a variable
  // across block_on.
  static base::Task<base::Result<std::string>> body_of(H2Exchange& x) {
    auto head = co_await x.response_head();
    if (!head) co_return std::unexpected(head.error());
    std::string out;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await x.read_body(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
};

TEST_F(H2ConnectionTest, StreamsShareOneConnectionAndABodyOverTheWindowsArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  ASSERT_TRUE(c);
  // Larger than the stream and the connection window together: it only
  // arrives if reading opens them again.
  constexpr std::size_t kBig = 6 * 1024 * 1024;
  // Both streams open at once; the fixture answers them in order.
  auto small = c->submit(get(port_, "/size/10"), false);
  auto big = c->submit(get(port_, "/size/" + std::to_string(kBig)), false);
  ASSERT_TRUE(small) << small.error().display();
  ASSERT_TRUE(big) << big.error().display();
  // Read first because the fixture answers in order. The big stream stays open on the same
  // connection meanwhile.
  auto small_body = testing::block_on(*rt_, body_of(**small));
  ASSERT_TRUE(small_body) << small_body.error().display();
  EXPECT_EQ(*small_body, std::string(10, 'z'));
  // Gets a longer limit of 60 s, since 6 MiB pass through body_of in pieces of at most 4096 bytes.
  auto big_body = testing::block_on(*rt_, body_of(**big), 60s);
  ASSERT_TRUE(big_body) << big_body.error().display();
  EXPECT_EQ(big_body->size(), kBig);
  // npos means that no byte differs from 'z'; a failure prints a position and not the whole body.
  EXPECT_EQ(big_body->find_first_not_of('z'), std::string::npos);
}

TEST_F(H2ConnectionTest, AfterGoawayNoNewStreamIsTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  ASSERT_TRUE(c);
  auto x = c->submit(get(port_, "/goaway-keep"), false);
  ASSERT_TRUE(x);
  // Reading the body to its end makes sure the GOAWAY has been taken in before is_closed is asked.
  auto body = testing::block_on(*rt_, body_of(**x));
  ASSERT_TRUE(body);
  EXPECT_TRUE(c->is_closed());
  // submit refuses at once, with nothing to await, even though the test still holds the finished
  // exchange.
  auto next = c->submit(get(port_, "/echo"), false);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), kH2NotReadyText);
}

TEST_F(H2ConnectionTest, UnansweredPingEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  H2Settings quick;
  // A ping after 100 ms and 300 ms for its answer put the end at roughly 0.4 s.
  quick.ping_interval = 100ms;
  quick.ping_timeout = 300ms;
  auto c = connect(quick);
  ASSERT_TRUE(c);
  auto x = c->submit(get(port_, "/stall"), false);
  ASSERT_TRUE(x);
  // The reader waiting for the head is woken with the ping's error; without that it would wait on
  // a server that stays silent.
  auto head = testing::block_on(*rt_, (*x)->response_head());
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), "ping timed out");
  EXPECT_TRUE(c->is_closed());
}

// Debian's nghttpd as the HTTP/2 origin.
TEST_F(H2Origin, NghttpdServesAFileOverHttp2) {
  ASSERT_NO_FATAL_FAILURE(start());  // for its certificates
  std::filesystem::create_directory(dir_.path() / "www");
  std::string content;
  // Counting numbers do not repeat the way a fixed pattern would, so a lost, doubled or swapped
  // piece shows up in the comparison.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  std::ofstream(dir_.path() / "www" / "data.txt", std::ios::binary) << content;
  // The port in the zeroed address is 0, so bind lets the kernel pick a free one and getsockname
  // reads it back. The socket is closed again before nghttpd starts, which has to bind that same
  // port.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  ChildProcess nghttpd({"nghttpd", "-a", "127.0.0.1", "-d", (dir_.path() / "www").string(), std::to_string(port),
                        (dir_.path() / "leaf.key").string(), (dir_.path() / "leaf.pem").string()});
  ASSERT_TRUE(nghttpd.started());
  // The file is a little over 3 MiB, so the limit is raised well above it.
  options_.body_limit = 8 * 1024 * 1024;
  std::expected<Response, HttpError> r = std::unexpected(HttpError{});
  for (int i = 0; i < 100; ++i) {
    r = send(req("https://127.0.0.1:" + std::to_string(port) + "/data.txt"));
    // Only a text containing "connect" is taken to mean that nghttpd is not listening yet. Any
    // other failure ends the loop and is reported below. The 100 tries pause for about 5 s in all.
    if (r || r.error().text.find("connect") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->protocol, "h2");
  EXPECT_EQ(r->status, 200u);
  // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(r->body == content);
}

}  // namespace
}  // namespace zelmio::core::common::http
