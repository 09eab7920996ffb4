#pragma once
// Which transports an inbound serves.

#include <cstdint>

namespace zelmio::core::inbound {

enum class NetworkMode : std::uint8_t { Tcp = 1, Udp = 2, TcpAndUdp = 3 };

// The record's 32-bit code: 2 and 3 as they are, every other value TCP only.
inline NetworkMode network_mode_from(std::uint32_t code) {
  for (auto m : {NetworkMode::Udp, NetworkMode::TcpAndUdp}) {
    if (code == static_cast<std::uint32_t>(m)) return m;
  }
  return NetworkMode::Tcp;
}
inline bool tcp_enabled(NetworkMode m) { return m != NetworkMode::Udp; }
inline bool udp_enabled(NetworkMode m) { return m != NetworkMode::Tcp; }

}  // namespace zelmio::core::inbound
