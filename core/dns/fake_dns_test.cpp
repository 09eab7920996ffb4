// Fake addresses: handed out from 198.18.0.1 upwards, kept per name while
// used in either direction, never taken from a live name, and answered as
// one A record with a time-to-live of 20 s whatever the question.

#include <gtest/gtest.h>

#include "core/dns/fake_dns.h"

namespace zelmio::core::dns {
namespace {

using namespace std::chrono_literals;
using Clock = FakeDns::Clock;

Message query(const std::string& name, std::uint16_t type = rtype::A, std::uint16_t id = 7) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.header.cd = true;
  m.questions.push_back(Question{*Name::parse(name), type, kClassIn});
  return m;
}

std::string answer_of(FakeDns& fake, const std::string& name, Clock::time_point now) {
  auto r = fake.resolve_fake_ip(query(name), now);
  if (!r) return "error: " + r.error().display();
  return r->answers.at(0).data.as_address(rtype::A)->to_string();
}

TEST(FakeDns, AddressesInOrderTheSameForTheSameNameAndTheReplyShape) {
  FakeDns fake;
  auto t = Clock::now();
  EXPECT_EQ(answer_of(fake, "a.test", t), "198.18.0.1");
  EXPECT_EQ(answer_of(fake, "b.test", t), "198.18.0.2");
  EXPECT_EQ(answer_of(fake, "a.test.", t), "198.18.0.1") << "a trailing dot is the same name";
  EXPECT_EQ(answer_of(fake, "A.test", t), "198.18.0.3") << "letter case makes another key";

  auto reply = fake.resolve_fake_ip(query("b.test", rtype::AAAA, 0x4242), t);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.id, 0x4242);
  EXPECT_TRUE(reply->header.response && reply->header.rd && reply->header.ra && reply->header.cd);
  EXPECT_FALSE(reply->header.aa || reply->header.tc || reply->header.ad);
  EXPECT_EQ(reply->header.rcode, rcode::NoError);
  ASSERT_EQ(reply->questions.size(), 1u);
  EXPECT_EQ(reply->questions[0].qtype, rtype::AAAA) << "the question is echoed as asked";
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].rtype, rtype::A) << "an AAAA question gets the IPv4 fake address";
  EXPECT_EQ(reply->answers[0].ttl, 20u);
  EXPECT_EQ(reply->answers[0].name.to_text(), "b.test.");
  EXPECT_TRUE(reply->authority.empty() && reply->additional.empty() && !reply->edns);

  EXPECT_EQ(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.2"), t), "b.test");
  EXPECT_FALSE(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.9"), t));
  EXPECT_FALSE(fake.lookup_domain(boost::asio::ip::make_address("fc00::1"), t));

  Message empty;
  auto none = fake.resolve_fake_ip(empty, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "local dns,request msg not contain query");
}

TEST(FakeDns, UseInEitherDirectionKeepsThePairAndDisuseEndsIt) {
  FakeDns fake;
  auto t0 = Clock::now();
  ASSERT_EQ(answer_of(fake, "kept.test", t0), "198.18.0.1");
  ASSERT_EQ(answer_of(fake, "gone.test", t0), "198.18.0.2");
  // Connections to the address keep the name's answer alive too.
  EXPECT_EQ(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.1"), t0 + 3000s), "kept.test");
  auto t1 = t0 + 3700s;
  EXPECT_EQ(answer_of(fake, "kept.test", t1), "198.18.0.1");
  EXPECT_FALSE(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.2"), t1)) << "an hour without use";
  EXPECT_EQ(answer_of(fake, "gone.test", t1), "198.18.0.3") << "a new address once the old pair is gone";
}

TEST(FakeDns, TheLeastRecentlyUsedPairGoesAtCapacity) {
  FakeDns fake(FakeDns::Limits{3, 3600s});
  auto t = Clock::now();
  answer_of(fake, "one.test", t);
  answer_of(fake, "two.test", t + 1s);
  answer_of(fake, "three.test", t + 2s);
  answer_of(fake, "one.test", t + 3s);  // now two.test is the oldest
  answer_of(fake, "four.test", t + 4s);
  EXPECT_EQ(fake.size(), 3u);
  EXPECT_FALSE(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.2"), t + 5s));
  EXPECT_EQ(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.1"), t + 5s), "one.test");
}

TEST(FakeDns, AWrappedPoolSkipsAddressesStillPairedAndFailsWhenAllAre) {
  constexpr std::size_t kPool = 65534;
  FakeDns fake(FakeDns::Limits{kPool, 3600s});
  auto t = Clock::now();
  EXPECT_EQ(answer_of(fake, "keep.test", t), "198.18.0.1");
  for (std::size_t i = 1; i < kPool; ++i) answer_of(fake, "n" + std::to_string(i), t);
  EXPECT_EQ(answer_of(fake, "n65533", t), "198.18.255.254");
  EXPECT_EQ(fake.size(), kPool);

  // Every address is paired: a new name pushes out the least recently
  // used pair (n1 at .2, since keep.test is used again) and takes its
  // address, while keep.test keeps .1 although the cursor wrapped onto it.
  ASSERT_EQ(answer_of(fake, "keep.test", t + 1s), "198.18.0.1");
  EXPECT_EQ(answer_of(fake, "late.test", t + 2s), "198.18.0.2");
  EXPECT_EQ(fake.lookup_domain(boost::asio::ip::make_address("198.18.0.1"), t + 3s), "keep.test");

  // With room for more pairs than addresses, the pool runs dry.
  FakeDns greedy(FakeDns::Limits{kPool + 1, 3600s});
  for (std::size_t i = 0; i < kPool; ++i) answer_of(greedy, "g" + std::to_string(i), t);
  EXPECT_EQ(answer_of(greedy, "one.more", t), "error: fake dns do alloc ip failed");
}

TEST(FakeDns, FakeNetworks) {
  for (const char* in : {"198.18.0.0", "198.18.255.255", "fc00::1", "fcff::"}) {
    EXPECT_TRUE(FakeDns::in_fake_net(boost::asio::ip::make_address(in))) << in;
  }
  for (const char* out : {"198.19.0.1", "198.17.255.255", "fd00::1", "127.0.0.1"}) {
    EXPECT_FALSE(FakeDns::in_fake_net(boost::asio::ip::make_address(out))) << out;
  }
}

}  // namespace
}  // namespace zelmio::core::dns
