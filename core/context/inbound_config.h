#pragma once
// One local listener for the engine to open, as the host lists them.

#include <cstdint>
#include <optional>
#include <string>

namespace zelmio::core::engine {

struct InboundConfig {
  std::string tag;  // "dns", "tun", "socks", "http" ("redir" is accepted and ignored)
  std::optional<std::string> listen;
  std::optional<std::string> path;  // "tun": the driver file beside the program
  std::optional<std::uint16_t> port;
  std::uint32_t transport = 1;  // 1 TCP only, 2 UDP only, 3 TCP and UDP
};

}  // namespace zelmio::core::engine
