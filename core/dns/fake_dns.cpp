/*
 * Pairs names with IPv4 addresses from one /16 block and answers both queries and reverse look-ups
 * from those pairs. order_ holds the pairs by last use and both maps hold iterators into it, so an
 * entry must leave the two maps and the list together. resolve_fake_ip and lookup_domain take mu_,
 * purge what has expired, then touch the pair they found. The private helpers take no lock and
 * rely on their caller holding it.
 */
#include "core/dns/fake_dns.h"

namespace zelmio::core::dns {

namespace {

constexpr std::uint32_t kFakeNet = 0xC6120000;  // 198.18.0.0
constexpr std::uint32_t kFakeMask = 0xFFFF0000;
constexpr std::uint32_t kAnswerTtl = 20;

}  // namespace

FakeDns::FakeDns(Limits limits) : limits_(limits) {
  // The hosts of the /16: network + 1 to broadcast - 1.
  first_ = kFakeNet + 1;
  last_ = (kFakeNet | ~kFakeMask) - 1;
  next_ = first_;
}

std::string FakeDns::name_key(const Name& name) {
  std::string text = name.to_text();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool FakeDns::in_fake_v4(const boost::asio::ip::address_v4& ip) { return (ip.to_uint() & kFakeMask) == kFakeNet; }

bool FakeDns::in_fake_net(const IpAddress& ip) {
  if (ip.is_v4()) return in_fake_v4(ip.to_v4());
  return ip.to_v6().to_bytes()[0] == 0xFC;
}

void FakeDns::purge(Clock::time_point now) {
  // Stopping at the first live entry works because touch and push_back keep the oldest use in
  // front, provided now does not run backwards between calls.
  while (!order_.empty() && order_.front().last_use + limits_.lifetime <= now) {
    by_name_.erase(order_.front().name);
    by_ip_.erase(order_.front().ip);
    order_.pop_front();
  }
}

void FakeDns::touch(Node node, Clock::time_point now) {
  node->last_use = now;
  // splice relinks the node without invalidating iterators, so those held by both maps stay good.
  order_.splice(order_.end(), order_, node);
}

std::optional<std::uint32_t> FakeDns::allocate() {
  // At most one pass over the pool: a live pairing keeps its address, and
  // with fewer pairings than addresses a free one is always found.
  for (std::uint64_t tries = 0; tries <= std::uint64_t{last_} - first_; ++tries) {
    std::uint32_t ip = next_;
    // The cursor moves past each address it tries, so a freed address is not handed out again
    // until the cursor comes round.
    next_ = ip == last_ ? first_ : ip + 1;
    if (!by_ip_.contains(ip)) return ip;
  }
  return std::nullopt;
}

base::Result<Message> FakeDns::resolve_fake_ip(const Message& request, Clock::time_point now) {
  if (request.questions.empty()) return base::fail_other(std::string(kNoQueryText));
  const auto& question = request.questions.front();
  std::string key = name_key(question.name);
  std::uint32_t ip = 0;
  {
    std::lock_guard lock(mu_);
    purge(now);
    if (auto it = by_name_.find(key); it != by_name_.end()) {
      touch(it->second, now);
      ip = it->second->ip;
    } else {
      // Evicting before allocate frees an address when all are paired. The emptiness test keeps
      // front() off an empty list when capacity is 0.
      if (order_.size() >= limits_.capacity && !order_.empty()) {
        by_name_.erase(order_.front().name);
        by_ip_.erase(order_.front().ip);
        order_.pop_front();
      }
      auto fresh = allocate();
      if (!fresh) return base::fail_other("fake dns do alloc ip failed");
      ip = *fresh;
      order_.push_back(Entry{key, ip, now});
      auto node = std::prev(order_.end());
      by_name_.emplace(std::move(key), node);
      by_ip_.emplace(ip, node);
    }
  }
  Message reply;
  reply.header.id = request.header.id;
  reply.header.opcode = request.header.opcode;
  reply.header.response = true;
  reply.header.rd = true;
  reply.header.ra = true;
  reply.header.cd = request.header.cd;
  reply.questions.push_back(question);
  Record answer;
  answer.name = question.name;
  answer.rtype = rtype::A;
  answer.ttl = kAnswerTtl;
  answer.data = RData::address(boost::asio::ip::address_v4(ip));
  reply.answers.push_back(std::move(answer));
  return reply;
}

std::optional<std::string> FakeDns::lookup_domain(const IpAddress& ip, Clock::time_point now) {
  if (!ip.is_v4()) return std::nullopt;
  std::lock_guard lock(mu_);
  purge(now);
  auto it = by_ip_.find(ip.to_v4().to_uint());
  if (it == by_ip_.end()) return std::nullopt;
  touch(it->second, now);
  return it->second->name;
}

std::size_t FakeDns::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace zelmio::core::dns
