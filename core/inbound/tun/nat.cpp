/*
 * Decides, for each TCP segment, which addresses have to be written into it; the packet bytes are
 * changed elsewhere. A SYN without ACK makes allocate_locked pick a random spare address and port,
 * and the session is entered both in sessions_ (by that address) and in by_flow_ (by source and
 * destination). Later segments are matched by flow when they come from the application and by
 * nat_addr when they come from the listener. Sessions leave through remove_locked, which remembers
 * them in the closed ring, or purge_locked, which does not. The _locked helpers expect mu_ to be
 * held already, as std::mutex cannot be locked twice by one thread.
 */
#include "core/inbound/tun/nat.h"

#include <algorithm>
#include <cstring>

#include "base/fast_random.h"

namespace zelmio::core::inbound::tun {

namespace {

constexpr std::size_t kSkippedHosts = 11;
constexpr std::size_t kPoolSize = 10;
constexpr std::uint16_t kFirstPort = 1024;
constexpr std::uint64_t kPortSpan = 64511;  // ports 1024 to 65534
// The table's first sessions do not grow it.
constexpr std::size_t kInitialBuckets = 128;
// A full table looks for idle sessions at most this often, so that a flood
// of SYNs does not turn every SYN into a walk over the table.
constexpr auto kPurgeSpacing = std::chrono::seconds(1);

// The result depends on the order of the values, so a flow and its reverse do not collide as a
// matter of course.
std::size_t mix(std::size_t h, std::uint64_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

common::SocketAddr with_port(const boost::asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v4()) return common::SocketAddrV4{ip.to_v4().to_bytes(), port};
  common::SocketAddrV6 a;
  a.ip = ip.to_v6().to_bytes();
  a.port = port;
  return a;
}

}  // namespace

// The address bytes are hashed in the machine's own byte order, so a hash means nothing outside
// this process.
std::size_t SocketAddrHash::operator()(const common::SocketAddr& a) const noexcept {
  std::size_t h = a.port();
  if (const auto* v4 = a.v4()) {
    std::uint32_t ip = 0;
    std::memcpy(&ip, v4->ip.data(), 4);
    return mix(h, ip);
  }
  const auto* v6 = a.v6();
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, v6->ip.data(), 8);
  std::memcpy(&lo, v6->ip.data() + 8, 8);
  return mix(mix(mix(h, hi), lo), v6->scope_id);
}

std::size_t TunNatTable::FlowHash::operator()(const FlowKey& k) const noexcept {
  SocketAddrHash h;
  return mix(h(k.src), h(k.dst));
}

base::Result<std::vector<boost::asio::ip::address>> TunNatTable::free_addresses(
    const boost::asio::ip::address& network_address, std::uint8_t prefix) {
  std::vector<boost::asio::ip::address> out;
  if (network_address.is_v4()) {
    if (prefix > 32) return base::fail(base::IoErrorKind::InvalidInput, "tun network doesn't have enough free addresses");
    std::uint32_t ip = network_address.to_v4().to_uint();
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 needs its own case.
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    std::uint64_t first = ip & mask;
    std::uint64_t count = std::uint64_t{1} << (32 - prefix);
    if (prefix < 31) {
      first += 1;
      count -= 2;
    }
    for (std::uint64_t i = kSkippedHosts; i < count && out.size() < kPoolSize; ++i) {
      out.push_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(first + i)));
    }
  } else {
    if (prefix > 128) return base::fail(base::IoErrorKind::InvalidInput, "tun network doesn't have enough free addresses");
    auto bytes = network_address.to_v6().to_bytes();
    for (int bit = prefix; bit < 128; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
    // A shift by 64 or more is undefined, so large networks get the highest count instead; the
    // loop stops at ten addresses long before that.
    std::uint64_t count = prefix <= 64 ? ~std::uint64_t{0} : std::uint64_t{1} << (128 - prefix);
    for (std::uint64_t i = kSkippedHosts; i < count && out.size() < kPoolSize; ++i) {
      auto host = bytes;
      // The pool lies in the first few hosts: only the last byte or two change.
      std::uint64_t carry = i;
      // Adds i to the address from the last byte upwards, one byte at a time: fd00::10 with i = 11
      // gives fd00::1b. The host bits were cleared and i is below count, so the sum stays inside
      // the network.
      for (int k = 15; k >= 0 && carry; --k) {
        std::uint64_t v = host[k] + (carry & 0xff);
        host[k] = static_cast<std::uint8_t>(v);
        carry = (carry >> 8) + (v >> 8);
      }
      out.push_back(boost::asio::ip::address_v6(host));
    }
  }
  // An IPv4 /29 ends here: its 6 usable hosts are fewer than the 11 skipped.
  if (out.empty()) return base::fail(base::IoErrorKind::InvalidInput, "tun network doesn't have enough free addresses");
  return out;
}

// free_addrs must not be empty, since on_segment reads its front and allocate_locked draws from
// it. A list returned by free_addresses meets this.
TunNatTable::TunNatTable(std::vector<boost::asio::ip::address> free_addrs, common::SocketAddr listener_addr,
                         Limits limits)
    : free_addrs_(std::move(free_addrs)), listener_addr_(listener_addr), limits_(limits),
      sessions_(kInitialBuckets), by_flow_(kInitialBuckets) {}

std::optional<TunNatSession> TunNatTable::lookup(const common::SocketAddr& nat_addr) const {
  std::lock_guard lock(mu_);
  return lookup_locked(nat_addr);
}

std::size_t TunNatTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Live sessions come first, because allocate_locked may hand out an address that the closed ring
// still remembers.
std::optional<TunNatSession> TunNatTable::lookup_locked(const common::SocketAddr& nat_addr) const {
  if (auto it = sessions_.find(nat_addr); it != sessions_.end()) return it->second.session;
  for (std::size_t i = 0; i < closed_count_; ++i) {
    const auto& c = closed_[(closed_head_ + i) % kClosedRing];
    if (c && c->nat_addr == nat_addr) return c;
  }
  return std::nullopt;
}

std::optional<common::SocketAddr> TunNatTable::allocate_locked(Clock::time_point now) {
  if (sessions_.size() >= limits_.capacity && now - last_purge_ >= kPurgeSpacing) {
    last_purge_ = now;
    purge_locked(now);
  }
  // Checked again because the purge may have been skipped or may have freed nothing.
  if (sessions_.size() >= limits_.capacity) return std::nullopt;
  auto& rng = base::thread_fast_rng();
  // Ten addresses with 64511 ports each give 645110 pairs, so even at the default capacity of
  // 65536 only about one try in ten hits a pair in use.
  for (int i = 0; i < limits_.allocation_tries; ++i) {
    const auto& ip = free_addrs_[base::uniform_below(rng, free_addrs_.size())];
    auto port = static_cast<std::uint16_t>(kFirstPort + (rng.next() & 0xffff) % kPortSpan);
    auto candidate = with_port(ip, port);
    if (!sessions_.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

void TunNatTable::remove_locked(const common::SocketAddr& nat_addr) {
  auto it = sessions_.find(nat_addr);
  if (it == sessions_.end()) return;
  // Copied before the erase, which destroys the entry it refers to.
  TunNatSession s = it->second.session;
  sessions_.erase(it);
  auto flow = by_flow_.find(FlowKey{s.src, s.dst});
  if (flow == by_flow_.end()) return;
  by_flow_.erase(flow);
  // The ring fills up first and then overwrites its oldest entry: with 32 entries and the head at
  // 5, the new session goes to slot 5 and the head moves to 6.
  if (closed_count_ < kClosedRing) {
    closed_[(closed_head_ + closed_count_) % kClosedRing] = s;
    ++closed_count_;
  } else {
    closed_[closed_head_] = s;
    closed_head_ = (closed_head_ + 1) % kClosedRing;
  }
}

void TunNatTable::purge_locked(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const auto& e = it->second;
    auto limit = e.answered ? limits_.idle : limits_.unanswered_idle;
    if (now - e.last_use < limit) {
      ++it;
      continue;
    }
    auto flow = by_flow_.find(FlowKey{e.session.src, e.session.dst});
    // After a repeated SYN the flow points to the newer session's address; that link must survive
    // when the older session is purged.
    if (flow != by_flow_.end() && flow->second == e.session.nat_addr) by_flow_.erase(flow);
    it = sessions_.erase(it);
  }
}

void TunNatTable::expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  purge_locked(now);
}

std::optional<TunNatTable::Rewrite> TunNatTable::on_segment(const common::SocketAddr& src,
                                                            const common::SocketAddr& dst, TcpFlags flags,
                                                            Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::optional<TunNatSession> session;
  bool forward = true;
  if (flags.syn && !flags.ack) {
    // A SYN of another family than the pool's could never be rewritten;
    // it records nothing.
    if (src.is_v4() != free_addrs_.front().is_v4()) return std::nullopt;
    auto candidate = allocate_locked(now);
    if (!candidate) return std::nullopt;
    TunNatSession s{src, dst, *candidate, 0};
    sessions_.emplace(*candidate, Entry{s, now, false});
    // A repeated SYN gets a new session, and the flow then follows the newest one.
    by_flow_.insert_or_assign(FlowKey{src, dst}, *candidate);
    session = s;
  } else if (auto flow = by_flow_.find(FlowKey{src, dst}); flow != by_flow_.end()) {
    session = lookup_locked(flow->second);
  } else {
    for (std::size_t i = 0; i < closed_count_ && !session; ++i) {
      const auto& c = closed_[(closed_head_ + i) % kClosedRing];
      if (c && c->src == src && c->dst == dst) session = lookup_locked(c->nat_addr);
    }
    if (!session) {
      // What is left can only be an answer from the listener, whose destination is the nat_addr.
      session = lookup_locked(dst);
      forward = false;
    }
  }
  if (!session) return std::nullopt;

  if (auto live = sessions_.find(session->nat_addr); live != sessions_.end()) {
    // Traffic in either direction keeps a session alive, but only a segment from the listener's
    // side moves it to the long idle limit.
    live->second.last_use = now;
    if (!forward) live->second.answered = true;
  }
  // session is a copy taken before this segment counts, so the ACK flag on the second FIN does not
  // remove the session; the next ACK does.
  if (flags.rst || (flags.ack && session->state == 2)) {
    remove_locked(session->nat_addr);
  } else if (flags.fin && session->state < 2) {
    if (auto live = sessions_.find(session->nat_addr); live != sessions_.end()) {
      live->second.session.state = static_cast<std::uint8_t>(session->state + 1);
    }
  }
  // Works from the copy, so the segment that just removed its session is still rewritten.
  Rewrite r = forward ? Rewrite{session->nat_addr, listener_addr_} : Rewrite{session->dst, session->src};
  if (r.src.is_v4() != src.is_v4()) return std::nullopt;
  return r;
}

}  // namespace zelmio::core::inbound::tun
