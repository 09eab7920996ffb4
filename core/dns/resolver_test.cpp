// The engine resolvers against loopback name servers written at the byte
// level (independent of the codec): A and AAAA joined, the answer cache,
// replies that are not the answer ignored, truncation answered again over
// TCP, silent and failing upstreams, trusted and untrusted negative
// answers, the encrypted-transport seam, and the upstream texts.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/system_error.h"
#include "core/dns/encrypted.h"
#include "core/dns/resolver.h"
#include "core/dns/testing.h"
#include "tests/support/blocking_sockets.h"
#include "tests/support/udp_peer.h"

namespace zelmio::core::dns {
namespace {

using namespace std::chrono_literals;
using ::zelmio::testing::Bytes;
using ::zelmio::testing::UdpPeer;

// A name server's behaviour for one query, written as bytes.
struct Zone {
  // Keys are dotted names in the exact case of the query and without a final dot, because that is
  // how parse_query spells them. A name missing here still gets a reply, just with no records.
  std::map<std::string, std::vector<std::string>> a, aaaa;  // name -> addresses
  // Goes into the low four bits of the reply's fourth byte, so it must stay below 16. It does not
  // suppress records: a name found in the tables is answered with its addresses whatever the code.
  std::uint8_t rcode = 0;
  // Sets the truncation bit and also leaves out every record, so a resolver that took such a reply
  // at face value would find no address.
  bool truncate = false;
  std::uint32_t ttl = 60;
};

struct Parsed {
  std::string name;
  std::uint16_t type = 0;
  std::size_t question_end = 0;
};

// Reads the first question of a well-formed, uncompressed query; nothing here checks lengths
// beyond the name loop. For "six.test" the labels start at 12, i moves to 16 and then to the zero
// byte at 21, the type is read from 22 and 23, and question_end is 26.
Parsed parse_query(const Bytes& q) {
  Parsed p;
  std::size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    if (!p.name.empty()) p.name += '.';
    p.name.append(q.begin() + static_cast<long>(i) + 1, q.begin() + static_cast<long>(i) + 1 + q[i]);
    i += 1 + q[i];
  }
  p.type = static_cast<std::uint16_t>(q[i + 1] << 8 | q[i + 2]);
  // Skips the name's zero byte, two bytes of type and two of class, giving the offset just past
  // the question.
  p.question_end = i + 5;
  return p;
}

// Builds a whole reply from the query's bytes. A nonzero id_delta gives it an ID that does not
// match the query, for tests of replies that must be dropped.
Bytes answer(const Bytes& q, const Zone& zone, int id_delta = 0) {
  auto p = parse_query(q);
  std::vector<Bytes> rdata;
  // Type 28 is AAAA; every other type is served from the A table.
  const auto& table = p.type == 28 ? zone.aaaa : zone.a;
  if (auto it = table.find(p.name); it != table.end() && !zone.truncate) {
    for (const auto& text : it->second) {
      auto ip = boost::asio::ip::make_address(text);
      if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        rdata.emplace_back(b.begin(), b.end());
      } else {
        auto b = ip.to_v6().to_bytes();
        rdata.emplace_back(b.begin(), b.end());
      }
    }
  }
  // The sum is made as int and cut to 16 bits, so 0xffff with a delta of 1 becomes 0.
  std::uint16_t id = static_cast<std::uint16_t>((q[0] << 8 | q[1]) + id_delta);
  // 0x81 marks a response and sets recursion desired, 0x02 is the truncation bit, and 0x80 is
  // recursion available. Only the low byte of the answer count is filled, so a name can have at
  // most 255 addresses.
  Bytes r = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
             static_cast<std::uint8_t>(0x81 | (zone.truncate ? 0x02 : 0)), static_cast<std::uint8_t>(0x80 | zone.rcode),
             0, 1, 0, static_cast<std::uint8_t>(rdata.size()), 0, 0, 0, 0};
  // The question is echoed byte for byte, keeping the query's letter case, so a resolver that
  // compares questions finds its own.
  r.insert(r.end(), q.begin() + 12, q.begin() + static_cast<long>(p.question_end));
  for (const auto& d : rdata) {
    // 0xc0 0x0c is a compression pointer to offset 12, the name in the echoed question. The record
    // type follows from the address length, 4 bytes for A and otherwise AAAA, and the time-to-live
    // is written high byte first.
    Bytes rec = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(d.size() == 4 ? 1 : 28), 0, 1,
                 static_cast<std::uint8_t>(zone.ttl >> 24), static_cast<std::uint8_t>(zone.ttl >> 16),
                 static_cast<std::uint8_t>(zone.ttl >> 8), static_cast<std::uint8_t>(zone.ttl), 0,
                 static_cast<std::uint8_t>(d.size())};
    rec.insert(rec.end(), d.begin(), d.end());
    r.insert(r.end(), rec.begin(), rec.end());
  }
  return r;
}

// A plain name server on 127.0.0.1 that counts the questions it sees.
class NameServer {
 public:
  // The behaviour returns the datagrams to send back, in order; an empty list means silence.
  // Without one, each query gets the single correct answer from the zone.
  explicit NameServer(Zone zone, std::function<std::vector<Bytes>(const Bytes&, const Zone&)> behaviour = nullptr)
      : zone_(std::move(zone)),
        behaviour_(behaviour ? std::move(behaviour)
                             : [](const Bytes& q, const Zone& z) { return std::vector<Bytes>{answer(q, z)}; }),
        peer_([this](const Bytes& q) {
          {
            // The question is recorded before the behaviour runs, so even a silent server counts
            // it. The lock ends with this block and is not held while the reply is built.
            std::lock_guard lock(mu_);
            auto p = parse_query(q);
            asked_.push_back(p.name + (p.type == 28 ? "/AAAA" : "/A"));
            // Overwritten by each query, so it tells only about the latest one.
            rd_ = q[2] & 0x01;
          }
          return behaviour_(q, zone_);
        }) {}

  DnsUpstream upstream(bool trusted = true) const {
    return DnsUpstream{common::SocketAddrV4{{127, 0, 0, 1}, peer_.port()}, DnsTransport::Udp, std::nullopt, trusted};
  }
  std::uint16_t port() const { return peer_.port(); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  bool asked_for_recursion() const {
    std::lock_guard lock(mu_);
    return rd_;
  }

 private:
  Zone zone_;
  std::function<std::vector<Bytes>(const Bytes&, const Zone&)> behaviour_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  bool rd_ = false;
  // Declared last so that it is built after, and destroyed before, the members its callback uses.
  // Moving it up would let the callback touch members that do not exist yet or no longer do.
  UdpPeer peer_;
};

class ResolverTest : public ::testing::Test {
 protected:
  // The settings are shared by all resolvers, so TearDown puts the defaults back; otherwise later
  // tests would inherit the short time-out or a test's own changes.
  void SetUp() override {
    ResolverSettings s;
    s.request_timeout = 200ms;
    set_resolver_settings(s);
  }
  void TearDown() override { set_resolver_settings(ResolverSettings{}); }

  std::shared_ptr<const Resolver> over(std::vector<DnsUpstream> ups,
                                       std::shared_ptr<const EncryptedTransport> encrypted = nullptr) {
    return make_resolver(std::move(ups), relay::ConnectOpts{}, std::move(encrypted));
  }
  // Blocks the test until the look-up ends and turns the addresses into text, keeping answer
  // order, so expectations also check that A comes before AAAA.
  std::expected<std::vector<std::string>, std::string> lookup(const Resolver& r, const std::string& name) {
    auto got = testing::block_on(*rt, r.lookup(name));
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> out;
    for (const auto& ip : addresses_of(*got)) out.push_back(ip.to_string());
    return out;
  }

  std::unique_ptr<base::Runtime> rt = std::move(*base::Runtime::create());
};

// both.test has both families, while six.test has only AAAA, so its A question gets an empty reply
// without an error code.
Zone sample() {
  Zone z;
  z.a["both.test"] = {"10.0.0.1", "10.0.0.2"};
  z.aaaa["both.test"] = {"fd00::1"};
  z.aaaa["six.test"] = {"fd00::6"};
  return z;
}

TEST_F(ResolverTest, AskesBothFamiliesJoinsThemAndCachesTheAnswer) {
  NameServer ns(sample());
  auto r = over({ns.upstream()});
  EXPECT_EQ(lookup(*r, "both.test"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
  EXPECT_TRUE(ns.asked_for_recursion());
  EXPECT_EQ(lookup(*r, "six.test"), (std::vector<std::string>{"fd00::6"})) << "one family answering is enough";
  auto before = ns.asked().size();
  // Other letter case and a final dot must lead to the same cache entry; the unchanged question
  // count below proves it.
  EXPECT_EQ(lookup(*r, "BOTH.test."), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
  EXPECT_EQ(ns.asked().size(), before) << "answered from the cache";
  auto none = lookup(*r, "missing.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no record found for missing.test");
}

TEST_F(ResolverTest, TheCacheHoldsSixtyFourAnswersAndNoneWithoutTimeToLive) {
  Zone z;
  // One name more than the default cache size of 64, so storing n64 must push one answer out.
  for (int i = 0; i < 65; ++i) z.a["n" + std::to_string(i) + ".test"] = {"10.1.0.1"};
  NameServer ns(z);
  auto r = over({ns.upstream()});
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(lookup(*r, "n" + std::to_string(i) + ".test"));
  auto before = ns.asked().size();
  ASSERT_TRUE(lookup(*r, "n64.test"));
  EXPECT_EQ(ns.asked().size(), before);
  // n0 is both the first stored and the longest unused, so this does not tell those two eviction
  // orders apart. The miss costs two questions, one per family.
  ASSERT_TRUE(lookup(*r, "n0.test"));
  EXPECT_EQ(ns.asked().size(), before + 2) << "the oldest answer left the cache";

  Zone zero = sample();
  zero.ttl = 0;
  NameServer ns0(zero);
  auto r0 = over({ns0.upstream()});
  ASSERT_TRUE(lookup(*r0, "both.test"));
  ASSERT_TRUE(lookup(*r0, "both.test"));
  // Two look-ups of two families each: nothing was kept between them.
  EXPECT_EQ(ns0.asked().size(), 4u);
}

TEST_F(ResolverTest, DatagramsThatAreNotTheAnswerAreIgnored) {
  NameServer ns(sample(), [](const Bytes& q, const Zone& z) {
    Bytes wrong_question = answer(q, z);
    // For both.test, offset 12 holds the label length 4 and 13 the "b". Offset 14 turns "o" into
    // "O" and 15 turns "t" into "x", so the reply is for bOxh.test.
    wrong_question[13 + 1] ^= 0x20;  // first letter of the name in the other case... then another letter
    wrong_question[13 + 2] = 'x';
    Bytes not_response = answer(q, z);
    // Clears the response bit, so the datagram looks like a query.
    not_response[2] &= 0x7f;
    // The true answer comes last: the resolver must drop a datagram shorter than a header, a wrong
    // ID, a wrong question and a non-response, and go on waiting after each.
    return std::vector<Bytes>{Bytes{1, 2, 3}, answer(q, z, 1), wrong_question, not_response, answer(q, z)};
  });
  auto r = over({ns.upstream()});
  EXPECT_EQ(lookup(*r, "both.test"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
}

TEST_F(ResolverTest, ATruncatedAnswerIsAskedAgainOverTcp) {
  // Declared before the server whose handler counts in it, so it outlives that handler; atomic
  // because the test reads it as well.
  std::atomic<int> tcp_queries{0};
  ::zelmio::testing::TcpServer tcp([&](::zelmio::testing::Sock& s) {
    for (;;) {
      // Over TCP each message follows a two-byte length, high byte first. The loop serves further
      // queries on the same connection until a read fails.
      auto len = s.recv_exact(2);
      if (!len) return;
      auto q = s.recv_exact(static_cast<std::size_t>((*len)[0] << 8 | (*len)[1]));
      if (!q) return;
      ++tcp_queries;
      auto a = answer(*q, sample());
      Bytes framed = {static_cast<std::uint8_t>(a.size() >> 8), static_cast<std::uint8_t>(a.size())};
      framed.insert(framed.end(), a.begin(), a.end());
      s.send_all(framed);
    }
  });
  Zone truncated = sample();
  truncated.truncate = true;
  // An upstream has one address for both transports, so the UDP peer takes the port number the TCP
  // server already has.
  UdpPeer udp([&](const Bytes& q) { return std::vector<Bytes>{answer(q, truncated)}; }, tcp.port());
  auto r = over({DnsUpstream{common::SocketAddrV4{{127, 0, 0, 1}, tcp.port()}, DnsTransport::Udp, {}, true}});
  EXPECT_EQ(lookup(*r, "both.test"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
  // One repeat for each family.
  EXPECT_EQ(tcp_queries.load(), 2);
}

TEST_F(ResolverTest, SilentAndFailingUpstreams) {
  // Sends nothing, yet NameServer still records the questions, which the count of 4 below relies
  // on.
  NameServer silent(sample(), [](const Bytes&, const Zone&) { return std::vector<Bytes>{}; });
  // The failing zone keeps its addresses, so replies for both.test carry records beside the error
  // code and must still be rejected.
  Zone failing = sample();
  failing.rcode = 2;  // SERVFAIL
  NameServer servfail(failing);
  NameServer good(sample());

  auto t0 = std::chrono::steady_clock::now();
  auto lone = lookup(*over({silent.upstream()}), "both.test");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error(), "request timed out");
  // Two rounds of 200 ms each; the families are asked together, so they do not add up to 800 ms.
  EXPECT_GE(took, 400ms) << "two attempts of the time-out";
  EXPECT_EQ(silent.asked().size(), 4u) << "each family asked twice";

  auto failed = lookup(*over({servfail.upstream()}), "both.test");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upstream answered SERVFAIL");

  // A dead upstream beside a working one costs nothing: both are asked at once.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(lookup(*over({silent.upstream(), good.upstream()}), "both.test"));
  // Less than one time-out, which would fail if the silent upstream had to expire before the good
  // one was asked.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(lookup(*over({servfail.upstream(), good.upstream()}), "six.test"));
}

TEST_F(ResolverTest, NegativeAnswersEndTheQuestionOnlyFromTrustedUpstreams) {
  ResolverSettings one_at_a_time;
  one_at_a_time.request_timeout = 200ms;
  // With the default of two at a time, the second upstream would be asked alongside the first, and
  // the check that it saw no question would not hold.
  one_at_a_time.concurrent = 1;
  set_resolver_settings(one_at_a_time);
  Zone nx;
  nx.rcode = 3;
  NameServer denies(nx);
  NameServer knows(sample());

  auto trusted = lookup(*over({denies.upstream(true), knows.upstream()}), "both.test");
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error(), "no record found for both.test");
  EXPECT_TRUE(knows.asked().empty());

  EXPECT_TRUE(lookup(*over({denies.upstream(false), knows.upstream()}), "both.test"));
  // The denial from the untrusted upstream moves each family's question on to the next one.
  EXPECT_EQ(knows.asked().size(), 2u);
}

class RecordingTransport : public EncryptedTransport {
 public:
  explicit RecordingTransport(Zone zone) : zone_(std::move(zone)) {}
  base::Task<base::Result<base::Bytes>> exchange(const DnsUpstream& up, base::ByteView query,
                                                 const relay::ConnectOpts&) const override {
    // The method is const, hence the mutable members. There is no co_await while the lock is held,
    // so it never spans a suspension.
    std::lock_guard lock(mu_);
    names_.push_back(up.tls_name.value_or(""));
    co_return answer(Bytes(query.begin(), query.end()), zone_);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  Zone zone_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> names_;
};

TEST_F(ResolverTest, EncryptedUpstreamsGoThroughTheirTransport) {
  // Without one given, the resolver's own transport really connects: to a
  // port where nothing listens, the look-up fails with the connect error.
  for (auto text : {"dot://127.0.0.1:1#dns.test", "doh://127.0.0.1:1#doh.test"}) {
    auto refused = lookup(*over({*parse_dns_upstream(text)}), "both.test");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), base::system_error(::zelmio::testing::kConnectionRefused).display()) << text;
  }
  // Nothing has to listen on this port, since the recording transport answers by itself without
  // opening a connection.
  auto dot = *parse_dns_upstream("dot://127.0.0.1:853#dns.test");

  // A transport plugged in is used with the upstream's TLS name.
  auto transport = std::make_shared<RecordingTransport>(sample());
  EXPECT_EQ(lookup(*over({dot}, transport), "both.test"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
  // One exchange per family, each given the same TLS name.
  EXPECT_EQ(transport->names(), (std::vector<std::string>{"dns.test", "dns.test"}));
}

TEST(DnsUpstreamText, EachTextGivesAtMostOneUpstream) {
  using T = DnsTransport;
  struct Case {
    const char* text;
    // No value means the text is skipped. In the rows below the last field, trust_negative, is
    // false for TLS and HTTPS and true for plain upstreams.
    std::optional<DnsUpstream> want;
  } cases[] = {
      {"doh://1.2.3.4:8443#dns.example", DnsUpstream{common::SocketAddrV4{{1, 2, 3, 4}, 8443}, T::Https, "dns.example", false}},
      {"DOHS://[2001:db8::1]:443#x", DnsUpstream{*common::parse_socket_addr("[2001:db8::1]:443"), T::Https, "x", false}},
      {"dot://1.2.3.4:853#", DnsUpstream{common::SocketAddrV4{{1, 2, 3, 4}, 853}, T::Tls, "", false}},
      {"dots://1.2.3.4:853#n", DnsUpstream{common::SocketAddrV4{{1, 2, 3, 4}, 853}, T::Tls, "n", false}},
      {"doh://1.2.3.4#dns.example", std::nullopt},          // no port
      {"doh://1.2.3.4:443", std::nullopt},                  // no fragment
      {"doh://dns.example:443#dns.example", std::nullopt},  // a host name
      {"tls://127.0.0.1:853", std::nullopt},
      {"8.8.4.4", DnsUpstream{common::SocketAddrV4{{8, 8, 4, 4}, 53}, T::Udp, std::nullopt, true}},
      {"8.8.4.4:5353", DnsUpstream{common::SocketAddrV4{{8, 8, 4, 4}, 5353}, T::Udp, std::nullopt, true}},
      {"2001:db8::53", DnsUpstream{*common::parse_socket_addr("[2001:db8::53]:53"), T::Udp, std::nullopt, true}},
      {"[2001:db8::53]:5353", DnsUpstream{*common::parse_socket_addr("[2001:db8::53]:5353"), T::Udp, std::nullopt, true}},
      {"[2001:db8::53]", std::nullopt},
      {"dns.example", std::nullopt},
      {"", std::nullopt},
      {"alidns", DnsUpstream{common::SocketAddrV4{{223, 5, 5, 5}, 53}, T::Udp, std::nullopt, true}},
      {"alidns_tls", DnsUpstream{common::SocketAddrV4{{223, 5, 5, 5}, 853}, T::Tls, "dns.alidns.com", false}},
  };
  // The defaulted comparison covers all four fields, so a wrong port, transport, name or trust
  // flag each fails the row.
  for (const auto& c : cases) EXPECT_EQ(parse_dns_upstream(c.text), c.want) << c.text;
}

TEST_F(ResolverTest, EngineLookUps) {
  NameServer ns(sample());
  auto bare = over({ns.upstream()});
  // Neither text is an upstream, so this resolver exists but has none to ask. That differs from a
  // null secure resolver, which gets its own error text below.
  auto nothing = parse_dns_upstreams({"not an upstream", "dns.example"}, relay::ConnectOpts{});

  auto literal = testing::block_on(*rt, bare_resolve(*nothing, "192.0.2.7"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<IpAddress>{testing::ip("192.0.2.7")}) << "no upstream needed";

  auto failed = testing::block_on(*rt, bare_resolve(*nothing, "both.test"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), base::IoErrorKind::Other);
  EXPECT_EQ(failed.error().display(), "[DNS] bare resolve both.test failed,err:no upstream name server");

  auto unset = testing::block_on(*rt, secure_resolve(nullptr, "both.test"));
  EXPECT_EQ(unset.error().display(), "[DNS] secure resolve call ,but not set secure resolve");
  auto secure_failed = testing::block_on(*rt, secure_resolve(nothing.get(), "both.test"));
  EXPECT_EQ(secure_failed.error().display(), "[DNS] secure resolve both.test failed,err:no upstream name server");

  // Line servers fall through to the plain resolver, whose error wins.
  auto line = testing::block_on(*rt, resolve_line_server_name(nothing.get(), *bare, "six.test"));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::vector<IpAddress>{testing::ip("fd00::6")});
  // Both resolvers fail here; the "bare" prefix shows that the second error replaced the first.
  auto neither = testing::block_on(*rt, resolve_line_server_name(nothing.get(), *bare, "missing.test"));
  EXPECT_EQ(neither.error().display(), "[DNS] bare resolve missing.test failed,err:no record found for missing.test");

  // The same text twice is one upstream: one question per family.
  auto twice = parse_dns_upstreams({"127.0.0.1:" + std::to_string(ns.port()), "127.0.0.1:" + std::to_string(ns.port())},
                                   relay::ConnectOpts{});
  // Taken afresh because earlier look-ups already reached this server. The new resolver has its
  // own cache, so exactly two more questions are expected.
  auto before = ns.asked().size();
  ASSERT_TRUE(lookup(*twice, "both.test"));
  EXPECT_EQ(ns.asked().size(), before + 2);
}

}  // namespace
}  // namespace zelmio::core::dns
