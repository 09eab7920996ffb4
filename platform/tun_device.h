#pragma once
// The TUN device of TUN mode: a layer-3 network adapter whose IP packets
// the engine reads and writes one at a time. Creating it gives it its
// address and brings it up; dropping it removes the adapter, and with it
// every route the system had through it.
//
// Linux: /dev/net/tun (IFF_TUN, IFF_NO_PI), address, MTU and link state set
// over rtnetlink. Windows: a Wintun adapter. Tests use the in-memory device
// of memory_tun.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"

namespace zelmio::platform {

struct TunDeviceConfig {
  std::string name = "zelmio";
  boost::asio::ip::address address;      // the adapter's own address
  std::uint8_t prefix = 24;              // of the adapter's network
  boost::asio::ip::address destination;  // the gateway of the network
  // Windows only: the adapter's fixed GUID (high, low), the driver file and
  // the DNS servers announced on the adapter.
  std::array<std::uint64_t, 2> guid{};
  std::string driver_path;
  std::vector<boost::asio::ip::address> dns_servers;
  // Every packet is taken apart by the engine on this machine and never
  // crosses a real link, so the largest IP packet is the default: fewer,
  // larger packets through the device.
  std::uint32_t mtu = 65535;
  bool enabled = true;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The next packet the system routed into the adapter, into buf (a packet
  // longer than buf is cut); its length.
  virtual base::Task<base::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) = 0;
  // One packet into the system, as if it had arrived on the adapter; the
  // bytes taken.
  virtual base::Task<base::Result<std::size_t>> write_packet(base::ByteView packet) = 0;
  virtual const std::string& name() const = 0;
};

// Creates the adapter with config's name (an adapter of that name that is
// left over is replaced), address and MTU, and brings it up. Its reads and
// writes run on ex.
[[nodiscard]] base::Result<std::unique_ptr<TunDevice>> create_tun_device(const base::Executor& ex,
                                                                         const TunDeviceConfig& config);

}  // namespace zelmio::platform
