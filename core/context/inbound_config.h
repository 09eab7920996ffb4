#pragma once
// One local listener for the engine to open, as the host lists them.

#include <cstdint>
#include <optional>
#include <string>

namespace zelmio::core::engine {

// The local listeners of the two run modes.
inline constexpr std::uint16_t kLocalDnsPort = 1053;
inline constexpr std::uint16_t kSocksPort = 1086;
inline constexpr std::uint16_t kHttpPort = 1088;

// The transport codes of a record.
inline constexpr std::uint32_t kTcpOnly = 1;
inline constexpr std::uint32_t kUdpOnly = 2;
inline constexpr std::uint32_t kTcpAndUdp = 3;

struct InboundConfig {
  std::string tag;  // "dns", "tun", "socks", "http" ("redir" is accepted and ignored)
  std::optional<std::string> listen;
  std::optional<std::string> path;  // "tun": the driver file beside the program
  std::optional<std::uint16_t> port;
  std::uint32_t transport = kTcpOnly;
};

}  // namespace zelmio::core::engine
