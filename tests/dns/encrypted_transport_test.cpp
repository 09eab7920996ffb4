// DNS over TLS and over HTTPS against Debian's unbound on the loopback of a
// network namespace this test makes for itself, and against the h2 origin
// fixture for answers that are no DNS answer.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/asio_error.h"
#include "base/pem.h"
#include "base/runtime.h"
#include "core/common/cert.h"
#include "core/dns/encrypted.h"
#include "core/dns/encrypted_transport.h"
#include "tests/support/block_on.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trusting_config.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"

namespace zelmio::core::dns {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Set by main before the tests run, once the process has its own network namespace with lo up.
// Unbound::SetUp skips while it is false, because 853 and 443 are privileged ports that the host's
// own services may already hold. The EncryptedTransport tests do not depend on it.
bool g_namespace = false;
constexpr std::uint16_t kDotPort = 853, kDohPort = 443;

using testing::config_trusting;
using testing::read_file;

// A query for `name` A IN, id 0x4a7e, recursion desired.
base::Bytes query_for(const std::string& name) {
  // The 12-byte header: the id, flags 0x0100 (recursion desired), then four 16-bit counts, of
  // which the question count is 1 and the others 0.
  base::Bytes q{0x4a, 0x7e, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // Writes each label as a length byte and its characters, so "a.test" becomes 1 'a' 4 't' 'e' 's'
  // 't'. The name must have no empty label in the middle and none over 63 bytes, as neither is
  // checked here.
  while (start < name.size()) {
    auto dot = name.find('.', start);
    // The last label has no dot after it. Taking the end of the name as its dot sets start past
    // the size below, which ends the loop.
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero byte of the root label ends the name; then type 1 (A) and class 1 (IN), both
  // big-endian. The whole query for "a.test" is 12 + 8 + 4 = 24 bytes.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// The CA and leaf (127.0.0.1, localhost) of one test, made with openssl.
bool make_pki(const std::filesystem::path& dir) {
  std::string d = dir.string();
  // The steps are joined with &&, so the first one that fails decides the exit status. The
  // directory stands in single quotes and so must not contain one itself. The doubled backslashes
  // leave \n for the shell's printf to turn into line ends. The two subjectAltName entries are the
  // names the tests may connect by, and the error texts they expect quote both.
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-subj /CN=dns-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > leaf.ext && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem"
      " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class Unbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so nothing below
    // needs the flag again.
    if (!g_namespace) GTEST_SKIP() << "no network namespace of our own (needs root or user namespaces)";
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_pki(dir_.path())) << "openssl could not make the test PKI";
    auto d = dir_.path().string();
    // The stream is a temporary that closes at the end of this statement, so the whole
    // configuration is on disk before unbound is started. The answers for test. come from the
    // local-data lines, so no look-up has to leave the namespace, which has no way out.
    std::ofstream(dir_.path() / "unbound.conf")
        << "server:\n"
           "  interface: 127.0.0.1@" << kDotPort << "\n"
           "  interface: 127.0.0.1@" << kDohPort << "\n"
           "  tls-port: " << kDotPort << "\n"
           "  https-port: " << kDohPort << "\n"
           "  tls-service-key: \"" << d << "/leaf.key\"\n"
           "  tls-service-pem: \"" << d << "/leaf.pem\"\n"
           "  username: \"\"\n  chroot: \"\"\n  directory: \"" << d << "\"\n  pidfile: \"\"\n"
           "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-ip6: no\n"
           "  module-config: \"iterator\"\n"
           "  access-control: 127.0.0.0/8 allow\n"
           "  local-zone: \"test.\" static\n"
           "  local-data: \"a.test. 60 IN A 10.1.2.3\"\n"
           "  local-data: \"b.test. 60 IN A 10.1.2.4\"\n"
           // Kept connections must survive the server closing them.
           "  tcp-idle-timeout: 600\n";
    // -d keeps unbound in the foreground, so the process held here is the server itself and not a
    // parent that has already exited.
    unbound_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir_.path() / "unbound.conf").string()});
    ASSERT_TRUE(unbound_->started());
    // Needs the ca.pem that make_pki wrote above. Tests copy options_ or swap its tls field to
    // change who is trusted.
    options_.tls = config_trusting(read_file(dir_.path() / "ca.pem"));
    // unbound takes a moment to listen.
    for (int i = 0; i < 100; ++i) {
      auto r = exchange(&dot_exchange, kDotPort, "127.0.0.1", "a.test");
      // Only a refused connection means "not listening yet". An answer ends the wait, and so does
      // any other error, which then shows up in the test body with its own text. With 100 tries
      // and 50 ms between them, the pauses add up to 5 s before the test fails.
      if (r || r.error().kind() != base::IoErrorKind::ConnectionRefused) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "unbound did not come up";
  }

  using Transport = base::Task<base::Result<base::Bytes>> (*)(EncryptedEndpoint, base::ByteView, EncryptedDnsOptions);
  // Runs one exchange to its end on the runtime. The transport gets only a view of the query, so q
  // has to stay alive here until block_on returns. The options are passed by value, so a change to
  // options_ between two calls affects just the later one.
  base::Result<base::Bytes> exchange(Transport t, std::uint16_t port, std::string name, const std::string& qname) {
    auto q = query_for(qname);
    EncryptedEndpoint ep{common::SocketAddrV4{{127, 0, 0, 1}, port}, std::move(name)};
    return testing::block_on(*rt_, t(ep, q, options_));
  }

  // Two exchanges on the pool at once.
  std::pair<base::Result<base::Bytes>, base::Result<base::Bytes>> exchange_both(EncryptedUpstreamPool& pool,
                                                                                base::ByteView a, base::ByteView b) {
    // The coroutine reaches pool, a and b through the closure, which is a temporary. It lives to
    // the end of the full expression, and so through the whole of block_on; storing the task and
    // running it later would leave it with dangling references.
    return testing::block_on(*rt_, [&]() -> base::Task<std::pair<base::Result<base::Bytes>, base::Result<base::Bytes>>> {
      using namespace boost::asio::experimental::awaitable_operators;
      // && starts both and resumes when both are done. A failed exchange comes back as a Result,
      // not as an exception, so it does not cancel the other one.
      auto [ra, rb] = co_await (pool.exchange(a) && pool.exchange(b));
      co_return std::pair{std::move(ra), std::move(rb)};
    }());
  }

  // Members go in reverse order: the unbound process object before the folder with its
  // configuration and keys, and the runtime last.
  std::unique_ptr<base::Runtime> rt_ = std::move(*base::Runtime::create({.worker_threads = 2}));
  TempDir dir_{"dnstls"};
  std::unique_ptr<ChildProcess> unbound_;
  EncryptedDnsOptions options_;
};

// A failed ASSERT returns from this helper only, and the calling test goes on. The size check has
// to come first, since the lines after it index into the message: 16 is the 12-byte header plus
// the 4 address bytes.
void expect_answer(const base::Result<base::Bytes>& r) {
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_GE(r->size(), 16u);
  EXPECT_EQ((*r)[0], 0x4a);
  EXPECT_EQ((*r)[1], 0x7e);
  // Byte 7 is the low byte of the answer count, which takes up bytes 6 and 7 of the header.
  EXPECT_EQ((*r)[7], 1) << "one answer";
  EXPECT_EQ(base::Bytes(r->end() - 4, r->end()), (base::Bytes{10, 1, 2, 3}));
}

TEST_F(Unbound, DotAndDohAnswerTheQuery) {
  expect_answer(exchange(&dot_exchange, kDotPort, "127.0.0.1", "a.test"));
  expect_answer(exchange(&doh_exchange, kDohPort, "localhost", "a.test"));
}

TEST_F(Unbound, WrongNameOrUntrustedCaFailsTheHandshake) {
  for (auto t : {Transport(&dot_exchange), Transport(&doh_exchange)}) {
    // The port follows from the transport, found by comparing function pointers, so both protocols
    // go through the same checks.
    auto port = t == Transport(&dot_exchange) ? kDotPort : kDohPort;
    // The CA is still the trusted one here, so the name alone can make the handshake fail.
    auto wrong = exchange(t, port, "dns.example", "a.test");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(),
              "invalid peer certificate: certificate not valid for name dns.example; certificate is only valid for "
              "IpAddress(127.0.0.1) or DnsName(\"localhost\")");
    // The trusted config is put back before the ASSERT looks at the result, because the next
    // exchange and the loop's second transport use options_ again. The name used is one the leaf
    // does carry, which leaves the missing CA as the only cause.
    auto saved = options_.tls;
    options_.tls = config_trusting("");
    auto untrusted = exchange(t, port, "127.0.0.1", "a.test");
    options_.tls = saved;
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().display(), "invalid peer certificate: UnknownIssuer");
    auto empty = exchange(t, port, "", "a.test");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "invalid dnsname \"\"");
  }
}

// A plain connect that counts the connections made.
DnsConnector counting_connector(std::shared_ptr<std::atomic<int>> count) {
  return [count](common::SocketAddr to) -> base::Task<base::Result<common::AnyStream>> {
    // Counted before the connect, so an attempt that fails counts too. The counter is shared
    // because the connector is copied into the pool's options while the test keeps reading it.
    ++*count;
    boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
    // as_tuple hands the error code back as a value where the plain token would throw, so a
    // refused connect becomes an ordinary Result below.
    auto [ec] = co_await s.async_connect(common::to_endpoint<boost::asio::ip::tcp>(to),
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return common::AnyStream(common::TcpTransport(std::move(s)));
  };
}

struct PoolCase {
  const char* name;
  EncryptedProtocol protocol;
  std::uint16_t port;
  const char* tls_name;
};
// DoT connects by address and DoH by DNS name, so both subjectAltName entries of the leaf get
// used.
constexpr PoolCase kPoolCases[] = {{"dot", EncryptedProtocol::Tls, kDotPort, "127.0.0.1"},
                                   {"doh", EncryptedProtocol::Https, kDohPort, "localhost"}};

TEST_F(Unbound, PoolReusesItsConnectionAndReplacesOneTheServerClosed) {
  for (const auto& c : kPoolCases) {
    auto count = std::make_shared<std::atomic<int>>(0);
    // A copy with its own connector and counter, so each protocol starts counting at zero and
    // options_ stays as SetUp left it.
    auto o = options_;
    o.connect = counting_connector(count);
    EncryptedUpstreamPool pool({common::SocketAddrV4{{127, 0, 0, 1}, c.port}, c.tls_name}, c.protocol, o);
    auto qa = query_for("a.test");
    // block_on returns before the next round starts, so the exchanges never overlap and a single
    // connection is enough for all three.
    for (int i = 0; i < 3; ++i) expect_answer(testing::block_on(*rt_, pool.exchange(qa)));
    EXPECT_EQ(*count, 1) << c.name << ": one connection for exchanges one after another";
    // Two at once: each gets its own answer (DoT on a second connection,
    // DoH as a second stream of the same one).
    auto qb = query_for("b.test");
    auto both = exchange_both(pool, qa, qb);
    expect_answer(both.first);
    ASSERT_TRUE(both.second) << both.second.error().display();
    EXPECT_EQ(base::Bytes(both.second->end() - 4, both.second->end()), (base::Bytes{10, 1, 2, 4})) << c.name;
    int before = *count;
    // An upper bound: DoT may need a second connection for the overlapping query, while DoH must
    // stay on its one.
    EXPECT_LE(before, c.protocol == EncryptedProtocol::Https ? 1 : 2) << c.name;
    // unbound closes connections idle for 600 ms; the next exchange still
    // gets its answer, on a new connection.
    std::this_thread::sleep_for(900ms);
    expect_answer(testing::block_on(*rt_, pool.exchange(qa)));
    // Exactly one more, however many were closed: with two DoT connections open before the pause
    // the count goes from 2 to 3, and for DoH from 1 to 2.
    EXPECT_EQ(*count, before + 1) << c.name;
  }
}

// Two DoT connections kept idle, both closed by the server: the query that
// finds the first one closed is answered on a new connection, not failed on
// the second closed one.
TEST_F(Unbound, AQueryAfterTheServerClosedEveryKeptConnectionGoesOnANewOne) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto o = options_;
  o.connect = counting_connector(count);
  EncryptedUpstreamPool pool({common::SocketAddrV4{{127, 0, 0, 1}, kDotPort}, "127.0.0.1"}, EncryptedProtocol::Tls, o);
  auto qa = query_for("a.test");
  auto both = exchange_both(pool, qa, qa);
  expect_answer(both.first);
  expect_answer(both.second);
  ASSERT_EQ(*count, 2) << "two exchanges at once on an empty pool open two connections";
  std::this_thread::sleep_for(900ms);  // unbound closes connections idle for 600 ms
  expect_answer(testing::block_on(*rt_, pool.exchange(qa)));
  EXPECT_EQ(*count, 3);
}

TEST_F(Unbound, PoolDropsAConnectionIdleForItsLimit) {
  for (const auto& c : kPoolCases) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto o = options_;
    o.connect = counting_connector(count);
    // The 100 ms pause is longer than this limit but far shorter than the 600 ms after which
    // unbound closes a connection, so a second connect can only come from the pool's own limit.
    o.idle_limit = 50ms;
    EncryptedUpstreamPool pool({common::SocketAddrV4{{127, 0, 0, 1}, c.port}, c.tls_name}, c.protocol, o);
    auto q = query_for("a.test");
    expect_answer(testing::block_on(*rt_, pool.exchange(q)));
    std::this_thread::sleep_for(100ms);
    expect_answer(testing::block_on(*rt_, pool.exchange(q)));
    EXPECT_EQ(*count, 2) << c.name;
  }
}

// The engine's look-up through a resolver whose only upstream is encrypted:
// the answer, and the failure texts of a wrong name and an untrusted CA.
TEST_F(Unbound, SecureResolveThroughDotAndDoh) {
  // The settings are given through a free function and not to make_resolver, so they are set
  // before the first resolver is built and put back to the defaults at the end.
  set_resolver_settings(ResolverSettings{.cache_size = 64,
                                         .request_timeout = 5s,
                                         .attempts = 1,
                                         .concurrent = 2,
                                         .encrypted_connect_limit = 5s,
                                         .encrypted_idle_limit = 10s});
  for (const auto& c : kPoolCases) {
    auto transport = c.protocol == EncryptedProtocol::Tls ? DnsTransport::Tls : DnsTransport::Https;
    // Builds a resolver with this one upstream. The three look-ups below each get their own,
    // differing only in the TLS name or in the config that decides trust.
    auto resolver_for = [&](std::string name, std::shared_ptr<const tls::ClientConfig> tls) {
      return make_resolver({DnsUpstream{common::SocketAddrV4{{127, 0, 0, 1}, c.port}, transport, std::move(name), false}},
                           relay::ConnectOpts{}, make_encrypted_transport(std::move(tls)));
    };
    auto good = resolver_for(c.tls_name, options_.tls);
    auto ips = testing::block_on(*rt_, secure_resolve(good.get(), "a.test"));
    ASSERT_TRUE(ips) << c.name << ": " << ips.error().display();
    EXPECT_EQ(*ips, (std::vector<IpAddress>{boost::asio::ip::make_address("10.1.2.3")})) << c.name;
    // The resolver is a temporary and secure_resolve gets a bare pointer to it. That holds because
    // the temporary lives until the full expression, block_on included, is over.
    auto wrong = testing::block_on(*rt_, secure_resolve(resolver_for("dns.example", options_.tls).get(), "a.test"));
    ASSERT_FALSE(wrong) << c.name;
    // The transport's own text has to arrive unchanged behind the look-up's prefix; it is the same
    // text the direct exchange gives in WrongNameOrUntrustedCaFailsTheHandshake.
    EXPECT_EQ(wrong.error().display(),
              "[DNS] secure resolve a.test failed,err:invalid peer certificate: certificate not valid for name "
              "dns.example; certificate is only valid for IpAddress(127.0.0.1) or DnsName(\"localhost\")")
        << c.name;
    auto untrusted = testing::block_on(*rt_, secure_resolve(resolver_for(c.tls_name, config_trusting("")).get(), "a.test"));
    ASSERT_FALSE(untrusted) << c.name;
    EXPECT_EQ(untrusted.error().display(), "[DNS] secure resolve a.test failed,err:invalid peer certificate: UnknownIssuer")
        << c.name;
  }
  set_resolver_settings(ResolverSettings{});
}

TEST(EncryptedTransport, ConnectRefusedAndSilentPeerFailWithinTheLimit) {
  auto rt = std::move(*base::Runtime::create({.worker_threads = 1}));
  EncryptedDnsOptions o;
  o.tls = config_trusting("");
  o.connect_limit = 200ms;
  // A connector that never finishes.
  o.connect = [](common::SocketAddr) -> base::Task<base::Result<common::AnyStream>> {
    // One hour against a connect_limit of 200 ms, so the limit is what ends the exchange. The
    // connector ignores the address it is given, so nothing is dialled and the test needs no
    // namespace.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return base::fail_other("unreachable");
  };
  auto q = query_for("a.test");
  auto r = testing::block_on(*rt, dot_exchange({common::SocketAddrV4{{127, 0, 0, 1}, 1}, "x.test"}, q, o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::IoErrorKind::TimedOut);
}

// The h2 origin fixture answers /dns-query with a web page; over HTTP/1.1
// it answers without a content type.
TEST(EncryptedTransport, DohAnswerThatIsNoDnsMessageIsRefused) {
  auto rt = std::move(*base::Runtime::create({.worker_threads = 2}));
  for (std::string alpn : {"h2,http/1.1", "http/1.1"}) {
    TempDir dir("dohweb");
    ChildProcess origin({"/usr/bin/python3", std::string(ZELMIO_SOURCE_DIR) + "/tests/fixtures/h2_origin.py",
                         dir.path().string(), "--alpn", alpn});
    // The fixture prints one line of JSON with its port once it is up. The port and ca.pem are
    // read only after that line has come.
    auto hello = origin.read_line(30s);
    ASSERT_FALSE(hello.empty()) << "h2_origin.py did not start";
    auto port = static_cast<std::uint16_t>(boost::json::parse(hello).at("port").as_int64());
    EncryptedDnsOptions o;
    o.tls = config_trusting(read_file(dir.path() / "ca.pem"));
    auto q = query_for("a.test");
    auto r = testing::block_on(*rt, doh_exchange({common::SocketAddrV4{{127, 0, 0, 1}, port}, "127.0.0.1"}, q, o));
    ASSERT_FALSE(r) << alpn;
    // The HTTP exchange itself works in both rounds; it is the content type that gets refused, and
    // a missing one is reported as "(none)".
    EXPECT_EQ(r.error().display(), alpn == "http/1.1" ? "upstream answered content type (none)"
                                                      : "upstream answered content type text/html; charset=utf-8");
  }
}

}  // namespace
}  // namespace zelmio::core::dns

// unshare moves only the calling thread, so it has to run before any runtime or child process is
// started, as those inherit the namespace from here. If it fails, && keeps the ip command from
// touching the host's own loopback.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A network namespace of our own: its loopback is ours alone, so the
  // standard ports can be used.
  if (unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) zelmio::core::dns::g_namespace = true;
  return RUN_ALL_TESTS();
}
