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
  // and, for SOCKS5 lines, the CONNECT exchange).
  std::chrono::milliseconds outbound_connect{5'000};
  // How long a latency test may take in all.
  std::chrono::milliseconds ping_deadline{10'000};

  // Every value multiplied by factor (tests use factors below 1).
  EngineTimings scaled(double factor) const;
};

const EngineTimings& engine_timings();
void set_engine_timings(const EngineTimings& t);

}  // namespace zelmio::core::engine
