#pragma once
// The byte counters of the engine's outbound traffic: payload bytes sent to
// (tx) and received from (rx) line servers and destinations, running totals
// for the life of an engine context.

#include <atomic>
#include <cstdint>

namespace zelmio::core::outbound {

struct TrafficCounters {
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};

  void add_tx(std::uint64_t n) { tx.fetch_add(n, std::memory_order_relaxed); }
  void add_rx(std::uint64_t n) { rx.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t load_tx() const { return tx.load(std::memory_order_relaxed); }
  std::uint64_t load_rx() const { return rx.load(std::memory_order_relaxed); }
};

}  // namespace zelmio::core::outbound
