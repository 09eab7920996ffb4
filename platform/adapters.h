#pragma once
// The machine's network adapters as the interface choice needs them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"

namespace zelmio::platform {

// Adapter types by their IANA ifType numbers; anything else is Unsupported.
enum class AdapterType : std::uint32_t {
  Other = 1,
  Ethernet = 6,
  TokenRing = 9,
  Ppp = 23,
  SoftwareLoopback = 24,
  Atm = 37,
  Ieee80211 = 71,
  Tunnel = 131,
  Ieee1394 = 144,
  Unsupported = 0,
};

// The id the engine binds sockets with (the LUID on Windows, the ifindex here).
using InterfaceId = std::uint64_t;

struct Adapter {
  std::string name;
  std::vector<boost::asio::ip::address> unicast;
  AdapterType type = AdapterType::Unsupported;
  bool up = false;
  std::vector<std::uint8_t> physical_address;  // empty when the adapter has none
  InterfaceId id = 0;
};

// Lists the adapters in the system's order; fails only when the list cannot be read.
[[nodiscard]] base::Result<std::vector<Adapter>> list_adapters();

// The local address the system would use towards dest (a UDP "connect" sends nothing).
std::optional<boost::asio::ip::address> probe_local_address(const boost::asio::ip::address_v4& dest,
                                                            std::uint16_t port);

}  // namespace zelmio::platform
