/*
 * Holds the current time limits behind a mutex and derives scaled tables from them. Readers get a
 * per-thread copy, so a change made by set_engine_timings reaches a thread at its next
 * engine_timings call.
 */
#include "core/context/timings.h"

#include <mutex>

namespace zelmio::core::engine {

namespace {
std::mutex g_mu;
EngineTimings g_timings;

// Drops fractions of a millisecond but never goes below 1 ms: 500 ms times 0.001 is 0.5, cut to 0,
// and returned as 1.
std::chrono::milliseconds scale(std::chrono::milliseconds d, double f) {
  auto v = static_cast<long long>(static_cast<double>(d.count()) * f);
  return std::chrono::milliseconds(v < 1 ? 1 : v);
}
}  // namespace

EngineTimings EngineTimings::scaled(double f) const {
  // Starts from the defaults, so a field left out below would keep its default unscaled.
  EngineTimings t;
  t.flow_tick = scale(flow_tick, f);
  t.started_delay = scale(started_delay, f);
  t.previous_run_wait = scale(previous_run_wait, f);
  t.first_data_wait = scale(first_data_wait, f);
  t.accept_error_pause = scale(accept_error_pause, f);
  t.outbound_connect = scale(outbound_connect, f);
  t.ping_deadline = scale(ping_deadline, f);
  t.http_head_read = scale(http_head_read, f);
  t.http_pool_lifetime = scale(http_pool_lifetime, f);
  t.inbound_handshake = scale(inbound_handshake, f);
  t.half_closed_idle = scale(half_closed_idle, f);
  t.memory_trim_delay = scale(memory_trim_delay, f);
  t.udp_association_lifetime = scale(udp_association_lifetime, f);
  t.udp_keepalive_tick = scale(udp_keepalive_tick, f);
  t.udp_associate_open = scale(udp_associate_open, f);
  t.dns_request = scale(dns_request, f);
  t.tun_listener_bind_pause = scale(tun_listener_bind_pause, f);
  t.tun_dns_relay = scale(tun_dns_relay, f);
  t.tun_nat_unanswered_idle = scale(tun_nat_unanswered_idle, f);
  t.tun_nat_idle = scale(tun_nat_idle, f);
  return t;
}

const EngineTimings& engine_timings() {
  std::lock_guard lock(g_mu);
  // The reference outlives the lock, hence a copy no other thread writes; the next call on this
  // thread overwrites it.
  static thread_local EngineTimings copy;
  copy = g_timings;
  return copy;
}

void set_engine_timings(const EngineTimings& t) {
  std::lock_guard lock(g_mu);
  g_timings = t;
}

}  // namespace zelmio::core::engine
