// The SOCKS5 side of the outbound datagram layer: UDP ASSOCIATE against
// Debian's dante-server (started here, on loopback), and against scripted
// servers for the answers dante never gives (a refused method, an error
// reply, an unspecified relay address, silence); and the DNS upstream's
// path, which reports what the association's path swallows.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/runtime.h"
#include "core/common/time_limit.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/outbound/datagram.h"
#include "core/proxy/dns_datagram.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/engine_context.h"
#include "tests/support/udp_peer.h"

namespace zelmio::tests {
namespace {

using namespace std::chrono_literals;
using core::common::Address;
using core::common::SocketAddrV4;
namespace ob = core::outbound;
using testing::Sock;

using testing::UdpPeer;

// dante-server on a loopback port, with UDP ASSOCIATE allowed to loopback.
class Danted {
 public:
  // Writes a config, forks the server and polls its TCP port until a connection succeeds. On
  // failure it returns null with the reason in *why, which the caller uses to skip the test.
  static std::unique_ptr<Danted> start(std::string* why) {
    if (::access("/usr/sbin/danted", X_OK) != 0) {
      *why = "dante-server is not installed";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot be used. From here on d owns the directory
    // and the child, and a later failing return cleans both up through the destructor.
    std::unique_ptr<Danted> d(new Danted());
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    d->dir_ = std::filesystem::temp_directory_path() / ("zelmio-danted-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d->dir_);
    d->port_ = testing::closed_port();
    {
      // The enclosing block closes the stream, so the whole config is on disk before the child
      // reads it.
      std::ofstream conf(d->dir_ / "danted.conf");
      conf << "logoutput: stderr\n"
           << "internal: 127.0.0.1 port = " << d->port_ << "\n"
           << "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
      // Switching to another account needs root, so these lines are left out for an ordinary user.
      if (::geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
      conf << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate connect }\n"
           << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    }
    // These strings are built before the fork. The fixture's runtime has already been created, and
    // in a child forked from a threaded process, allocating memory before exec could block on a
    // lock that another thread held.
    std::string conf = (d->dir_ / "danted.conf").string();
    std::string pid = (d->dir_ / "danted.pid").string();
    std::string log = (d->dir_ / "danted.log").string();
    d->pid_ = ::fork();
    // The child never leaves this block: either exec replaces it or _exit ends it. Returning would
    // run the destructor on its copy of d and remove the directory the parent still uses.
    if (d->pid_ == 0) {
      // The close-on-exec flag applies to this descriptor only. The copies made by dup2 do not
      // inherit it, so the server keeps its output and error streams on the log.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl("/usr/sbin/danted", "danted", "-N", "1", "-f", conf.c_str(), "-p", pid.c_str(), nullptr);
      ::_exit(127);
    }
    // The pauses alone allow 100 x 50 ms = 5 s for startup. A child whose exec failed is not
    // noticed separately; it also ends by running out of tries.
    for (int i = 0; i < 100; ++i) {
      if (testing::connect_local(d->port_, 200ms)) return d;
      std::this_thread::sleep_for(50ms);
    }
    *why = "danted did not come up";
    return nullptr;
  }
  ~Danted() {
    // If fork failed, pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal. The wait that follows reaps the child before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports failure without throwing; a filesystem exception leaving a
    // destructor would terminate the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }

 private:
  Danted() = default;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Holds one of three outcomes: error set when sending or receiving failed, reply and source set
// when a datagram came, and all three empty when the wait ran out.
struct Exchange {
  std::optional<base::IoError> error;
  std::optional<base::Bytes> reply;
  std::optional<Address> source;
};

// One datagram through a path, and its reply within `wait`.
base::Task<Exchange> one_exchange(ob::MonSocket& mon, Address target, base::Bytes payload,
                                  std::chrono::milliseconds wait) {
  Exchange out;
  if (auto sent = co_await ob::outbound_datagram_send(mon, target, payload); !sent) {
    out.error = sent.error();
    co_return out;
  }
  base::Bytes buf;
  auto got = co_await core::common::within(wait, ob::outbound_datagram_recv(mon, buf));
  // The outer result is empty only when the time limit passed; a receive error sits one level
  // deeper and is handled next.
  if (!got) co_return out;
  if (!*got) {
    out.error = got->error();
    co_return out;
  }
  // Only the first len bytes belong to this datagram, so the reply is cut to that length and not
  // taken from the size of buf.
  out.reply = base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->len));
  out.source = (*got)->source;
  co_return out;
}

class Socks5Udp : public ::testing::Test {
 protected:
  // The timings are process-wide and one test shortens them, so the defaults are put back after
  // each test.
  void TearDown() override { core::engine::set_engine_timings(core::engine::EngineTimings{}); }

  std::shared_ptr<core::engine::FocusOutboundSlot> focus_on(ob::OutboundSettings settings) {
    auto slot = std::make_shared<core::engine::FocusOutboundSlot>();
    slot->store(std::make_shared<const core::engine::FocusedLine>(core::engine::FocusedLine{"t", std::move(settings)}));
    return slot;
  }

  // Members are initialised in this order and destroyed in reverse: ex is taken from rt, so rt
  // must be declared first.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create(base::RuntimeOptions{2, 4, 1000ms}));
  base::Executor ex = rt->executor();
  std::shared_ptr<const core::engine::AppContext> ctx = testing::engine_context(1);
};

TEST_F(Socks5Udp, ThroughDanteBothWaysCountingPayloadOnly) {
  std::string why;
  auto dante = Danted::start(&why);
  if (!dante) GTEST_SKIP() << why;
  UdpPeer echo;
  Address target = SocketAddrV4{{127, 0, 0, 1}, echo.port()};
  ob::Socks5Settings line{SocketAddrV4{{127, 0, 0, 1}, dante->port()}};

  // The coroutine captures nothing and takes its inputs by value, so they are copied into its own
  // frame and do not depend on the lifetime of the lambda object.
  auto got = testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx, ob::Socks5Settings line,
                                      Address target) -> base::Task<std::vector<Exchange>> {
    std::vector<Exchange> out;
    auto opened = co_await ob::open_outbound_datagram(ob::OutboundSettings(line), ctx);
    // A failed open leaves the vector empty, which the size check after block_on reports.
    if (!opened) co_return out;
    ob::MonSocket mon{std::move(*opened), ctx->counters};
    out.push_back(co_await one_exchange(mon, target, base::Bytes(1200, 7), 5s));
    // An empty datagram is valid UDP. Its reply must be present but empty, which differs from the
    // missing reply of a timeout.
    out.push_back(co_await one_exchange(mon, target, base::Bytes{}, 5s));
    co_return out;
  }(ctx, line, target), 30s);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& e : got) {
    ASSERT_FALSE(e.error) << e.error->display();
    ASSERT_TRUE(e.reply);
    EXPECT_EQ(*e.source, target);
  }
  EXPECT_EQ(*got[0].reply, base::Bytes(1200, 7));
  EXPECT_TRUE(got[1].reply->empty());
  // The payloads add up to 1200 + 0. The SOCKS5 header for an IPv4 target takes 10 bytes per
  // datagram, so counting it would give 1220 in each direction.
  EXPECT_EQ(ctx->counters->load_tx(), 1200u);
  EXPECT_EQ(ctx->counters->load_rx(), 1200u);

  // The DNS upstream's path over the same server.
  auto focus = focus_on(line);
  auto dns = testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx,
                                      std::shared_ptr<core::engine::FocusOutboundSlot> focus,
                                      Address target) -> base::Task<std::optional<Exchange>> {
    auto client = co_await core::proxy::dns_upstream_open_datagram(*target.socket_addr(), ctx, focus);
    if (!client) co_return std::nullopt;
    base::Bytes q = {'q'};
    auto e = co_await one_exchange(client->mon, client->target, std::move(q), 5s);
    co_return e;
  }(ctx, focus, target), 30s);
  ASSERT_TRUE(dns);
  ASSERT_TRUE(dns->reply) << (dns->error ? dns->error->display() : "no reply");
  EXPECT_EQ(*dns->reply, base::Bytes{'q'});
}

// A SOCKS5 server that answers the greeting and the request with fixed
// bytes; the request it received is kept.
struct ScriptedSocks {
  // The two replies and request must stay declared before server, because the server's initialiser
  // copies them into its handler.
  base::Bytes method_reply;
  base::Bytes reply;  // empty: never answer the request
  // Shared with the handler, which runs on the server's side. The inner optional stays empty until
  // the ten request bytes have been read.
  std::shared_ptr<std::optional<base::Bytes>> request = std::make_shared<std::optional<base::Bytes>>();
  testing::TcpServer server{[m = method_reply, r = reply, req = request](Sock& s) {
    // A greeting offering one method is 3 bytes: version, count and method. The request read
    // further down is 10 bytes: 4 fixed, 4 of IPv4 address and 2 of port.
    if (!s.recv_exact(3)) return;
    s.send_all(m);
    if (m != base::Bytes{5, 0}) return;
    *req = s.recv_exact(10);
    // Silence has to outlast the client's opening limit with the connection still open, so that
    // the client meets its own timeout and not a closed connection.
    if (r.empty()) {
      std::this_thread::sleep_for(2s);
      return;
    }
    s.send_all(r);
    std::this_thread::sleep_for(3s);  // the control connection stays open a while
  }};
};

TEST_F(Socks5Udp, RefusalsAreSwallowedByTheAssociationPathAndReportedByTheDnsPath) {
  // Keeps the silence case short, since there only the client's own limit ends the wait.
  core::engine::set_engine_timings(core::engine::EngineTimings{}.scaled(0.05));  // opening limit 250 ms
  // dns_error is a fragment looked for inside the message, not the whole text. In the second case
  // the reply code 7 is the SOCKS5 code for an unsupported command.
  struct Case {
    const char* name;
    base::Bytes method_reply;
    base::Bytes reply;
    std::string dns_error;
  } cases[] = {
      {"method refused", {5, 0xFF}, {}, "unsupported"},
      {"error reply", {5, 0}, {5, 7, 0, 1, 127, 0, 0, 1, 0, 53}, "Command not supported"},
      {"version 4", {5, 0}, {4, 0, 0, 1, 127, 0, 0, 1, 0, 53}, "unsupported socks version 0x4"},
      {"silence", {5, 0}, {}, "socks5 udp associate timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks server{c.method_reply, c.reply};
    ob::Socks5Settings line{SocketAddrV4{{127, 0, 0, 1}, server.server.port()}};
    auto target = Address(SocketAddrV4{{127, 0, 0, 1}, 9});
    auto e = testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx, ob::Socks5Settings line,
                                      Address target) -> base::Task<Exchange> {
      auto opened = co_await ob::open_outbound_datagram(ob::OutboundSettings(line), ctx);
      // An error from opening is folded into the same field as a send error; the exact text
      // checked below tells which one occurred.
      if (!opened) co_return Exchange{opened.error(), std::nullopt, std::nullopt};
      ob::MonSocket mon{std::move(*opened), ctx->counters};
      base::Bytes one(1, 1);
      co_return co_await one_exchange(mon, target, std::move(one), 1s);
    }(ctx, line, target), 30s);
    ASSERT_TRUE(e.error);
    // The text is the same for all four cases: the sender learns that there is no association, but
    // not why.
    EXPECT_EQ(e.error->display(), "socks5 udp send err:udp not associated");

    // Opens a second association to the same scripted server, this time through the path that must
    // name the cause.
    auto dns = testing::block_on(ex, core::proxy::dns_upstream_open_datagram(SocketAddrV4{{127, 0, 0, 1}, 53}, ctx,
                                                                           focus_on(line)), 30s);
    ASSERT_FALSE(dns);
    EXPECT_NE(dns.error().display().find(c.dns_error), std::string::npos) << dns.error().display();
  }
}

TEST_F(Socks5Udp, UnspecifiedRelayMeansTheServerAndFragmentsAreDropped) {
  // The "relay": answers each datagram with a fragment, then a whole one.
  UdpPeer relay([](const base::Bytes& d) {
    auto frag = d;
    // A SOCKS5 UDP header starts with two reserved bytes followed by the fragment number, so a
    // nonzero byte at index 2 marks the copy as a fragment.
    frag[2] = 1;
    return std::vector<base::Bytes>{frag, d};
  });
  base::Bytes reply = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(relay.port() >> 8),
                       static_cast<std::uint8_t>(relay.port())};
  ScriptedSocks server{{5, 0}, reply};
  ob::Socks5Settings line{SocketAddrV4{{127, 0, 0, 1}, server.server.port()}};
  // This address is never contacted. The relay returns the datagram with its header intact, so the
  // source read from the reply is this same target.
  Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  auto e = testing::block_on(ex, [](std::shared_ptr<const core::engine::AppContext> ctx, ob::Socks5Settings line,
                                    Address target) -> base::Task<std::vector<Exchange>> {
    std::vector<Exchange> out;
    auto opened = co_await ob::open_outbound_datagram(ob::OutboundSettings(line), ctx);
    if (!opened) co_return out;
    ob::MonSocket mon{std::move(*opened), ctx->counters};
    base::Bytes ab = {'a', 'b'};
    out.push_back(co_await one_exchange(mon, target, std::move(ab), 3s));
    // Only the whole datagram was delivered: nothing else waits.
    base::Bytes buf;
    auto more = co_await core::common::within(300ms, ob::outbound_datagram_recv(mon, buf));
    // Here reply serves as a flag: present if anything arrived within the 300 ms, even an error,
    // and absent if the path stayed quiet.
    out.push_back(Exchange{std::nullopt, more ? std::optional<base::Bytes>(base::Bytes{}) : std::nullopt, std::nullopt});
    co_return out;
  }(ctx, line, target), 30s);
  ASSERT_EQ(e.size(), 2u);
  ASSERT_TRUE(e[0].reply) << (e[0].error ? e[0].error->display() : "no reply");
  EXPECT_EQ(*e[0].reply, (base::Bytes{'a', 'b'}));
  EXPECT_EQ(*e[0].source, target);
  EXPECT_FALSE(e[1].reply);
  EXPECT_EQ(relay.received(), 1);
  // The request announced the socket's own wildcard address.
  ASSERT_TRUE(*server.request);
  // Version 5, command 3 (UDP ASSOCIATE), a reserved zero, address type 1 (IPv4), then 0.0.0.0.
  // The two port bytes after them are not compared. The handler stores the request before it
  // replies, so a finished exchange means it is there.
  EXPECT_EQ(base::Bytes((*server.request)->begin(), (*server.request)->begin() + 8),
            (base::Bytes{5, 3, 0, 1, 0, 0, 0, 0}));
}

TEST_F(Socks5Udp, TheDnsPathNeedsAFocusedLineThatCarriesUdp) {
  // Nothing has been stored in this slot, so there is no focused line at all.
  auto none = std::make_shared<core::engine::FocusOutboundSlot>();
  auto r = testing::block_on(ex, core::proxy::dns_upstream_open_datagram(SocketAddrV4{{127, 0, 0, 1}, 53}, ctx, none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not foucus outbound");
  ob::AnyTlsSettings a{"c", base::SecretString("pw"), "sni", std::nullopt, SocketAddrV4{{127, 0, 0, 1}, 1}};
  r = testing::block_on(ex, core::proxy::dns_upstream_open_datagram(SocketAddrV4{{127, 0, 0, 1}, 53}, ctx,
                                                                  focus_on(std::move(a))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "anytls udp not support");
}

TEST_F(Socks5Udp, TheDnsPathKnowsWhenItsLineIsNoLongerFocused) {
  UdpPeer echo;
  // The peer only lends its port: opening the path is all this test does, and no datagram is sent.
  auto c = core::outbound::shadowsocks::ss_server_config_new(SocketAddrV4{{127, 0, 0, 1}, echo.port()}, "pw",
                                                            core::outbound::shadowsocks::ShadowsocksMethod::Aes128Gcm);
  ASSERT_TRUE(c);
  auto focus = focus_on(*c);
  auto client = testing::block_on(ex, core::proxy::dns_upstream_open_datagram(SocketAddrV4{{127, 0, 0, 1}, 53}, ctx,
                                                                           focus));
  ASSERT_TRUE(client) << client.error().display();
  // The target is the DNS server that was asked for, not the address of the Shadowsocks server
  // that carries the traffic.
  EXPECT_EQ(client->target, Address(SocketAddrV4{{127, 0, 0, 1}, 53}));
  EXPECT_TRUE(client->still_focused(*focus));
  // The new entry has the same name and settings as the old one, yet the client must count as out
  // of focus: what matters is which stored object is current, not whether its contents are equal.
  focus->store(std::make_shared<const core::engine::FocusedLine>(core::engine::FocusedLine{"t", *c}));
  EXPECT_FALSE(client->still_focused(*focus));
}

}  // namespace
}  // namespace zelmio::tests
