#pragma once
// Fake addresses: a name that is to be routed by name gets an address of
// 198.18.0.0/16 as its DNS answer, and a connection to that address is
// mapped back to the name. A pairing lives while it is used (a look-up
// either way refreshes both directions) and ends after an hour without use
// or when 10240 newer pairings push it out. Allocation walks the pool from
// 198.18.0.1 upwards, wraps at the end, and skips addresses that are still
// paired, so a live name never loses its address to a new one.
//
// No IPv6 address is handed out; fc00::/8 only marks IPv6 destinations
// that are looked up. One lock guards the tables; it is never held across a
// wait. Nothing here touches the network.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "core/dns/message.h"

namespace zelmio::core::dns {

inline constexpr std::string_view kNoQueryText = "local dns,request msg not contain query";

class FakeDns {
 public:
  using Clock = std::chrono::steady_clock;
  using IpAddress = boost::asio::ip::address;

  struct Limits {
    std::size_t capacity = 10240;
    Clock::duration lifetime = std::chrono::seconds(3600);
  };

  FakeDns() : FakeDns(Limits{}) {}
  explicit FakeDns(Limits limits);

  // The reply to request: its first question's name gets its address (a new
  // one when it has none), answered as one A record with a time-to-live of
  // 20 s whatever the question's type. Fails with kNoQueryText when the
  // request has no question, "fake dns do alloc ip failed" when every
  // address is paired.
  [[nodiscard]] base::Result<Message> resolve_fake_ip(const Message& request, Clock::time_point now = Clock::now());

  // The name paired with ip (refreshing the pair), or nothing.
  std::optional<std::string> lookup_domain(const IpAddress& ip, Clock::time_point now = Clock::now());

  // The name key of a question: its text with every trailing "." removed.
  static std::string name_key(const Name& name);

  // 198.18.0.0/16 (network to broadcast) and fc00::/8.
  static bool in_fake_v4(const boost::asio::ip::address_v4& ip);
  static bool in_fake_net(const IpAddress& ip);

  std::size_t size() const;

 private:
  struct Entry {
    std::string name;
    std::uint32_t ip;  // host order
    Clock::time_point last_use;
  };
  using Node = std::list<Entry>::iterator;

  void purge(Clock::time_point now);
  void touch(Node node, Clock::time_point now);
  std::optional<std::uint32_t> allocate();

  Limits limits_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // least recently used first
  std::unordered_map<std::string, Node> by_name_;
  std::unordered_map<std::uint32_t, Node> by_ip_;
  std::uint32_t first_ = 0, last_ = 0, next_ = 0;
};

}  // namespace zelmio::core::dns
