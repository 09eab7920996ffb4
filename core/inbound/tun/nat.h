#pragma once
// The TCP session table of the TUN stack. Every TCP flow an application
// opens through the device is rewritten to come from a spare address of the
// TUN network (its `nat_addr`) and to go to the inner listener, so that the
// system's own TCP stack carries it; the listener's answers are rewritten
// back. The table pairs each flow with its `nat_addr`, follows its FINs and
// RSTs, and keeps the 32 most recently closed flows findable for their late
// segments.
//
// The table is bounded: a flow nobody answered goes after a short idle
// time, any other after a long one, a SYN finds no room past the capacity,
// and a free `nat_addr` is looked for a bounded number of times. One lock
// guards it, taken only for a look-up or one change, never across a wait;
// the stack changes it, the accept loop reads it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "core/common/address.h"
#include "core/inbound/tun/packet.h"

namespace zelmio::core::inbound::tun {

struct TunNatSession {
  common::SocketAddr src;       // the application's side
  common::SocketAddr dst;       // where it connected (maybe a fake address)
  common::SocketAddr nat_addr;  // what the inner listener sees as the peer
  std::uint8_t state = 0;       // 0 no FIN, 1 one FIN, 2 both FINs
};

struct SocketAddrHash {
  std::size_t operator()(const common::SocketAddr& a) const noexcept;
};

class TunNatTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t capacity = 65536;
    int allocation_tries = 64;
    // A flow whose SYN the listener never answered.
    Clock::duration unanswered_idle = std::chrono::seconds(30);
    Clock::duration idle = std::chrono::hours(2);
  };

  // The host addresses of the network (for IPv4 below /31 without the
  // network and broadcast addresses), the first 11 skipped, at most 10 kept.
  // None left: "tun network doesn't have enough free addresses"
  // (InvalidInput).
  [[nodiscard]] static base::Result<std::vector<boost::asio::ip::address>> free_addresses(
      const boost::asio::ip::address& network_address, std::uint8_t prefix);

  TunNatTable(std::vector<boost::asio::ip::address> free_addrs, common::SocketAddr listener_addr, Limits limits);
  TunNatTable(std::vector<boost::asio::ip::address> free_addrs, common::SocketAddr listener_addr)
      : TunNatTable(std::move(free_addrs), std::move(listener_addr), Limits{}) {}

  // The live session of a `nat_addr`, else the oldest closed one.
  std::optional<TunNatSession> lookup(const common::SocketAddr& nat_addr) const;

  struct Rewrite {
    common::SocketAddr src;
    common::SocketAddr dst;
  };
  // The TCP step for one segment from src to dst: the addresses to write
  // into it, or nothing when it is to be dropped (an unknown flow, no room,
  // a family the TUN network does not have).
  std::optional<Rewrite> on_segment(const common::SocketAddr& src, const common::SocketAddr& dst, TcpFlags flags,
                                    Clock::time_point now = Clock::now());

  // Ends the sessions that have been idle too long.
  void expire(Clock::time_point now = Clock::now());

  const common::SocketAddr& listener_addr() const { return listener_addr_; }
  const std::vector<boost::asio::ip::address>& free_addrs() const { return free_addrs_; }
  std::size_t size() const;

 private:
  struct Entry {
    TunNatSession session;
    Clock::time_point last_use;
    bool answered = false;
  };
  struct FlowKey {
    common::SocketAddr src, dst;
    bool operator==(const FlowKey&) const = default;
  };
  struct FlowHash {
    std::size_t operator()(const FlowKey& k) const noexcept;
  };
  static constexpr std::size_t kClosedRing = 32;

  std::optional<TunNatSession> lookup_locked(const common::SocketAddr& nat_addr) const;
  std::optional<common::SocketAddr> allocate_locked(Clock::time_point now);
  void remove_locked(const common::SocketAddr& nat_addr);
  void purge_locked(Clock::time_point now);

  const std::vector<boost::asio::ip::address> free_addrs_;
  const common::SocketAddr listener_addr_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<common::SocketAddr, Entry, SocketAddrHash> sessions_;
  std::unordered_map<FlowKey, common::SocketAddr, FlowHash> by_flow_;
  std::array<std::optional<TunNatSession>, kClosedRing> closed_{};
  std::size_t closed_head_ = 0;  // the oldest entry
  std::size_t closed_count_ = 0;
  Clock::time_point last_purge_{};
};

}  // namespace zelmio::core::inbound::tun
