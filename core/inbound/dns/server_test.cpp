// The local DNS server: how each strategy answers (with a canned direct
// resolver and rule files written for the test), the refusal reply, the
// proxied path's opening errors, and the TCP framing of the server.

#include <gtest/gtest.h>

#include "core/acl/load.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/dns/fake_dns.h"
#include "core/dns/testing.h"
#include "core/inbound/dns/server.h"
#include "core/outbound/links.h"
#include "tests/support/block_on.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/temp_dir.h"

namespace zelmio::core::inbound::dns {
namespace {

using namespace std::chrono_literals;
namespace w = ::zelmio::core::dns;

const char* kRules =
    "[Rule]\n"
    "DOMAIN,proxy.test,PROXY\n"
    "DOMAIN,direct.test,DIRECT\n"
    "DOMAIN-SUFFIX,blocked.test,REJECT\n"
    "IP-CIDR,10.0.0.0/8,DIRECT\n"
    "IP-CIDR,172.16.0.0/12,PROXY\n"
    "IP-CIDR,192.0.2.0/24,REJECT\n";

std::shared_ptr<const engine::AppContext> context_with_rules() {
  // Both statics are set up on the first call and in this order, so the rule file is written once,
  // into a folder that exists by then, and later tests load the same file again.
  static const ::zelmio::testing::TempDir folder("zelmio-dns-rules");
  static const bool written = (folder.write("acl/default.conf", kRules), true);
  (void)written;
  engine::Config c;
  c.acl = engine::Acl::defaults();
  auto ctx = acl::load_acl(relay::ConnectOpts{}, folder.path().string(), c);
  // ASSERT_TRUE cannot be used here, because it returns without a value and this function has to
  // return one.
  EXPECT_TRUE(ctx);
  return std::make_shared<const engine::AppContext>(std::move(*ctx));
}

// RD is set because a request without it is refused before any strategy is looked at. The ID is a
// fixed, recognisable value, so that a test can check that the reply carries it back. The name
// must parse, since the result is dereferenced unchecked.
w::Message request(const std::string& name, std::uint16_t type = w::rtype::A) {
  w::Message m;
  m.header.id = 0x2a2a;
  m.header.rd = true;
  m.questions.push_back(w::Question{*w::Name::parse(name), type, w::kClassIn});
  return m;
}

class LocalResolve : public ::testing::Test {
 protected:
  // The order of the addresses matters. For inchina.test a PROXY address precedes a DIRECT one,
  // which shows that PROXY does not end the search; for rejected.test a REJECT address precedes a
  // DIRECT one, which shows that REJECT does. The name nowhere.test is left out on purpose, so
  // that its look-up fails.
  LocalResolve() {
    canned->set("direct.test", std::vector<w::IpAddress>{w::testing::ip("10.1.1.1")});
    canned->set("plain.test", std::vector<w::IpAddress>{w::testing::ip("203.0.113.1"), w::testing::ip("2001:db8::1")});
    canned->set("inchina.test", std::vector<w::IpAddress>{w::testing::ip("172.16.0.1"), w::testing::ip("10.2.2.2")});
    canned->set("abroad.test", std::vector<w::IpAddress>{w::testing::ip("172.16.0.1"), w::testing::ip("172.20.0.1")});
    canned->set("rejected.test", std::vector<w::IpAddress>{w::testing::ip("192.0.2.1"), w::testing::ip("10.0.0.1")});
  }

  // Each call builds a new handler with an upstream slot of its own, while the resolver, the rules
  // and the focused line are shared by the whole test. The proxy upstream keeps its default value,
  // as the proxied cases here expect the path to fail on opening.
  std::shared_ptr<LocalDnsHandler> handler(LocalDnsStrategy s) {
    auto h = std::make_shared<LocalDnsHandler>();
    h->strategy = s;
    h->direct = canned;
    h->context = ctx;
    h->focus = focus;
    return h;
  }
  base::Result<w::Message> resolve(LocalDnsStrategy s, const w::Message& req) {
    // The coroutine holds the request by reference, which is sound because block_on waits for the
    // result before the request goes out of scope.
    return ::zelmio::testing::block_on(*rt, local_dns_resolve(req, handler(s)));
  }
  // "fake", "NotImp", "error: ...", or the answer addresses.
  std::string outcome(LocalDnsStrategy s, const std::string& name, std::uint16_t type = w::rtype::A) {
    auto r = resolve(s, request(name, type));
    if (!r) return "error: " + r.error().display();
    // Tested before the addresses, because a refusal carries no answers and would otherwise come
    // out as an empty text.
    if (r->header.rcode == w::rcode::NotImp) return "NotImp";
    auto ips = w::addresses_of(r->answers);
    // A single address inside the fake network counts as fake; anything else is listed address by
    // address, in the order of the reply.
    if (ips.size() == 1 && w::FakeDns::in_fake_net(ips[0])) return "fake";
    std::string out;
    for (const auto& ip : ips) out += (out.empty() ? "" : " ") + ip.to_string();
    return out;
  }

  // Declared first and therefore destroyed last, after the other members and after those of a
  // derived fixture, such as a running server.
  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create());
  std::shared_ptr<w::testing::CannedResolver> canned = std::make_shared<w::testing::CannedResolver>();
  std::shared_ptr<const engine::AppContext> ctx = context_with_rules();
  // Starts without a line, which is why proxied queries fail until a test stores one.
  std::shared_ptr<engine::FocusOutboundSlot> focus = std::make_shared<engine::FocusOutboundSlot>();
};

TEST_F(LocalResolve, EachStrategyAnswersFromItsSource) {
  using S = LocalDnsStrategy;
  // Each row gives a strategy, a name and the whole text that outcome must return. The same name
  // appears under several strategies to show that the strategy picks the source: plain.test is
  // faked, looked up directly or sent towards the line, depending on the row.
  struct Case {
    S strategy;
    const char* name;
    std::string want;
  } cases[] = {
      {S::FakeDns, "blocked.test", "fake"},  // the rules are not asked
      {S::FakeDns, "plain.test", "fake"},
      {S::Direct, "plain.test", "203.0.113.1 2001:db8::1"},
      {S::Direct, "nowhere.test", "error: no record"},
      {S::Proxy, "plain.test", "error: not foucus outbound"},
      {S::Auto, "www.blocked.test", "NotImp"},
      {S::Auto, "direct.test", "10.1.1.1"},
      {S::Auto, "plain.test", "203.0.113.1 2001:db8::1"},
      {S::Auto, "proxy.test", "error: not foucus outbound"},
      {S::ChinaDns, "proxy.test", "fake"},
      {S::ChinaDns, "direct.test", "10.1.1.1"},
      {S::ChinaDns, "blocked.test", "NotImp"},
      // No domain rule: the direct answer's addresses by the CIDR rules, in order.
      {S::ChinaDns, "inchina.test", "172.16.0.1 10.2.2.2"},  // the second lies in a DIRECT network
      {S::ChinaDns, "abroad.test", "fake"},                  // every address PROXY
      {S::ChinaDns, "rejected.test", "NotImp"},              // the first decides
      {S::ChinaDns, "plain.test", "fake"},                   // no rule and no database
      {S::ChinaDns, "nowhere.test", "error: no record"},
  };
  for (const auto& c : cases) {
    // The cast prints the strategy as its number, so a failure marked "4 plain.test" is the "auto"
    // row.
    EXPECT_EQ(outcome(c.strategy, c.name), c.want) << int(c.strategy) << " " << c.name;
  }
  // A trailing dot matches the same rules.
  EXPECT_EQ(outcome(S::Auto, "www.blocked.test."), "NotImp");
}

// An MX question still gets the two canned addresses as answers, and its type comes back unchanged
// in the echoed question.
TEST_F(LocalResolve, DirectRepliesEchoTheQuestionAsAsked) {
  auto r = resolve(LocalDnsStrategy::Direct, request("plain.test", 15 /* MX */));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.id, 0x2a2a);
  EXPECT_TRUE(r->header.response && r->header.rd && r->header.ra);
  EXPECT_FALSE(r->header.aa || r->header.tc);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].qtype, 15);
  EXPECT_EQ(r->answers.size(), 2u);
}

TEST_F(LocalResolve, RequestsThatAreNotPlainRecursiveQueriesAreRefused) {
  // Each of the three requests breaks just one condition of the early check. They run under
  // "fake_dns", which would otherwise hand out a fake address, so NotImp proves that the check
  // comes before the strategy.
  auto not_recursive = request("plain.test");
  not_recursive.header.rd = false;
  auto notify = request("plain.test");
  notify.header.opcode = 4;
  auto response = request("plain.test");
  response.header.response = true;
  for (const auto* req : {&not_recursive, &notify, &response}) {
    auto r = resolve(LocalDnsStrategy::FakeDns, *req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.rcode, w::rcode::NotImp);
    EXPECT_FALSE(r->header.rd);
    EXPECT_TRUE(r->header.ra);
    ASSERT_EQ(r->questions.size(), 1u);
    EXPECT_TRUE(r->answers.empty());
  }
  // RD is set here, so the missing question is the one thing that triggers the early reply.
  // NoError under "direct" shows that no look-up was attempted, as that would have ended in an
  // error.
  w::Message empty;
  empty.header.id = 9;
  empty.header.rd = true;
  auto r = resolve(LocalDnsStrategy::Direct, empty);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.rcode, w::rcode::NoError);
  EXPECT_TRUE(r->header.rd && r->header.ra && r->questions.empty());
}

TEST_F(LocalResolve, TheProxiedPathNeedsALineThatCarriesUdp) {
  auto anytls = outbound::outbound_from_link("atls://cli:pw@127.0.0.1:9?sni=x");
  ASSERT_TRUE(anytls);
  // With a line in focus the error changes from the missing line to the line's lack of UDP, which
  // shows that opening got one step further.
  focus->store(std::make_shared<const outbound::FocusedLine>(outbound::FocusedLine{"t", std::move(*anytls)}));
  EXPECT_EQ(outcome(LocalDnsStrategy::Proxy, "plain.test"), "error: anytls udp not support");
  EXPECT_EQ(outcome(LocalDnsStrategy::Proxy, "plain.test"), "error: anytls udp not support") << "tried again";
}

TEST(LocalDnsTexts, StrategiesAndTheProxyUpstream) {
  EXPECT_EQ(local_dns_strategy_from("china_dns"), LocalDnsStrategy::ChinaDns);
  EXPECT_EQ(local_dns_strategy_from("auto"), LocalDnsStrategy::Auto);
  // Upper case, a hyphen, an empty text and a trailing blank must all fail, since no folding or
  // trimming takes place.
  for (const char* bad : {"Fake_Dns", "fake-dns", "", "proxy "}) EXPECT_FALSE(local_dns_strategy_from(bad)) << bad;
  // Addresses without a port get 53 and a given port is kept. Host names and URLs are not resolved
  // or taken apart; they end at the same fallback as an absent text.
  struct Case {
    std::optional<std::string> text;
    const char* want;
  } cases[] = {
      {"1.1.1.1", "1.1.1.1:53"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"1.1.1.1:5353", "1.1.1.1:5353"},
      {"dns.example", "8.8.8.8:53"},
      {"https://1.1.1.1/dns-query", "8.8.8.8:53"},
      {std::nullopt, "8.8.8.8:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_upstream_from(c.text).to_string(), c.want) << c.text.value_or("-");
}

// The server's TCP side, for network modes with TCP: framed requests one
// after the other on a connection.
class DnsServerTcp : public LocalResolve {
 protected:
  void SetUp() override {
    auto ex = rt->executor();
    // Port 0 lets the system pick a free port. It has to be read back before the listener is moved
    // into the inbound.
    auto listener = relay::tcp_listener_bind(ex, common::SocketAddrV4{{127, 0, 0, 1}, 0}, relay::ListenerOpts{});
    ASSERT_TRUE(listener);
    port = listener->local_addr()->port();
    // Without a UDP socket, dns_server_run waits on the accept loop alone.
    DnsInbound inbound{std::move(*listener), std::nullopt, handler(LocalDnsStrategy::FakeDns)};
    server = base::AbortOnDrop<engine::InboundResult>(base::spawn(ex, dns_server_run(std::move(inbound))));
  }

  // The length goes out high byte first: a message of 300 bytes is preceded by 1 and 44, as 1 *
  // 256 + 44 = 300.
  static testing::Bytes framed(const w::Message& m) {
    auto wire = *w::encode_message(m);
    testing::Bytes out = {static_cast<std::uint8_t>(wire.size() >> 8), static_cast<std::uint8_t>(wire.size())};
    out.insert(out.end(), wire.begin(), wire.end());
    return out;
  }
  // Undoes the framing: the bytes 1 and 44 announce a body of 300. An empty result stands for a
  // reply that did not arrive in full or did not decode.
  static std::optional<w::Message> read_reply(const testing::Sock& s) {
    auto len = s.recv_exact(2);
    if (!len) return std::nullopt;
    auto body = s.recv_exact(static_cast<std::size_t>((*len)[0] << 8 | (*len)[1]));
    if (!body) return std::nullopt;
    auto decoded = w::decode_message(*body);
    if (!std::holds_alternative<w::Message>(decoded)) return std::nullopt;
    return std::get<w::Message>(decoded);
  }

  std::uint16_t port = 0;
  base::AbortOnDrop<engine::InboundResult> server;
};

TEST_F(DnsServerTcp, BackToBackRequestsGetTheirRepliesInOrder) {
  auto s = testing::connect_local(port);
  ASSERT_TRUE(s);
  auto both = framed(request("first.test"));
  auto second = framed(request("second.test"));
  both.insert(both.end(), second.begin(), second.end());
  // Both frames leave in one send, so the second request can already be waiting in the stream
  // while the first is being answered.
  ASSERT_TRUE(s.send_all(both));
  // The two reads run left to right, so r1 holds the reply that was sent first.
  auto r1 = read_reply(s), r2 = read_reply(s);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->questions.at(0).name.to_text(), "first.test.");
  EXPECT_EQ(r2->questions.at(0).name.to_text(), "second.test.");
}

TEST_F(DnsServerTcp, ABadFrameClosesTheConnectionWithoutReply) {
  // The first frame announces an empty message, the second delivers its five bytes in full, but a
  // DNS header alone takes twelve. Neither decodes, so the server ends the connection and the
  // client reads nothing up to the end.
  for (const testing::Bytes& bad : {testing::Bytes{0, 0}, testing::Bytes{0, 5, 1, 2, 3, 4, 5}}) {
    auto s = testing::connect_local(port);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s.send_all(bad));
    EXPECT_TRUE(s.recv_to_end().empty());
  }
  // A client that leaves inside a message is dropped; the server goes on.
  {
    auto s = testing::connect_local(port);
    // Announces 40 bytes and sends one, so the server is waiting for the rest of the body when the
    // socket goes out of scope.
    ASSERT_TRUE(s.send_all(testing::Bytes{0, 40, 1}));
  }
  // A new connection that gets its reply proves that the failures above ended their own
  // connections and not the accept loop.
  auto s = testing::connect_local(port);
  ASSERT_TRUE(s.send_all(framed(request("still.test"))));
  EXPECT_TRUE(read_reply(s));
}

}  // namespace
}  // namespace zelmio::core::inbound::dns
