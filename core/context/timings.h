#pragma once
// Every time limit and period of the engine in one table, so tests can scale
// them; the defaults are the production values.

#include <chrono>

namespace zelmio::core::engine {

struct EngineTimings {
  std::chrono::milliseconds flow_tick{10'000};
  std::chrono::milliseconds started_delay{1'000};
  // How long a new run waits for the previous run to close its listeners.
  std::chrono::milliseconds previous_run_wait{2'000};
  // How long the relay waits for a client's first bytes before it lets an
  // outbound whose server speaks first send its header alone.
  std::chrono::milliseconds first_data_wait{500};
  // The pause of an accept loop after a failed accept.
  std::chrono::milliseconds accept_error_pause{1'000};
  // The limit of the connect to a line's server (resolution, TCP connect
  // and, for SOCKS5 lines, the CONNECT exchange), and of a DIRECT connect
  // (resolution and TCP connect): a destination that drops SYNs would
  // otherwise hold the client for the system's two minutes of retries.
  std::chrono::milliseconds outbound_connect{5'000};
  // How long a latency test may take in all.
  std::chrono::milliseconds ping_deadline{10'000};
  // How long an HTTP proxy client may take over one request head, from its
  // first byte (from the accept for a connection's first request), so that a
  // client that never finishes its head does not hold its connection.
  std::chrono::milliseconds http_head_read{10'000};
  // How long an idle origin connection of the HTTP proxy stays reusable.
  std::chrono::milliseconds http_pool_lifetime{20'000};
  // How long a local client may take from its connect to the end of its
  // request (SOCKS greeting, authentication and request). Clients live on
  // this machine and send all of it at once; a client that stalls would
  // otherwise hold its descriptor and task for ever.
  std::chrono::milliseconds inbound_handshake{10'000};
  // How long a relay waits, once one side has ended its stream, for the
  // other direction to move a byte before it ends the relay: a peer that
  // never answers a half-closed connection would otherwise hold both
  // descriptors. The kernel keeps a half-closed socket about as long.
  std::chrono::milliseconds half_closed_idle{60'000};
  // How long the engine waits, once its last relay has ended, before it
  // gives the memory the relays freed back to the system: a burst that goes
  // on within this time reuses that memory instead.
  std::chrono::milliseconds memory_trim_delay{500};
  // How long a UDP association may stay unused before it ends; also the
  // period of the association table's clean-up.
  std::chrono::milliseconds udp_association_lifetime{300'000};
  // The period at which an association that wrote replies refreshes itself.
  std::chrono::milliseconds udp_keepalive_tick{1'000};
  // The limit of opening a SOCKS5 line's UDP association (connect, greeting,
  // UDP ASSOCIATE and its reply).
  std::chrono::milliseconds udp_associate_open{5'000};
  // The time-out of one DNS request to an upstream, plain or through the
  // line; the service hands it to the resolvers at start-up.
  std::chrono::milliseconds dns_request{5'000};
  // The pause after a failed bind of the TUN inner listener: the address
  // of a new adapter may take a moment to become usable.
  std::chrono::milliseconds tun_listener_bind_pause{2'000};
  // How long a DNS query taken from the TUN device waits for the local DNS
  // server before the application gets a failure answer.
  std::chrono::milliseconds tun_dns_relay{10'000};
  // How long a TUN TCP flow may stay idle in the session table: one whose
  // SYN the inner listener never answered, and any other.
  std::chrono::milliseconds tun_nat_unanswered_idle{30'000};
  std::chrono::milliseconds tun_nat_idle{7'200'000};

  // Every value multiplied by factor (tests use factors below 1).
  EngineTimings scaled(double factor) const;
};

const EngineTimings& engine_timings();
void set_engine_timings(const EngineTimings& t);

}  // namespace zelmio::core::engine
