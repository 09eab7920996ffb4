#pragma once
// The SOCKS5 UDP relay that runs beside the SOCKS inbound's TCP server on
// the same address.

#include <chrono>
#include <memory>

#include "base/task.h"
#include "core/context/inbounds.h"
#include "core/relay/udp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::socks {

inline constexpr std::size_t kUdpAssociationCapacity = 512;
inline constexpr std::chrono::seconds kUdpAssociationLifetime{300};

struct UdpRelaySettings {
  explicit UdpRelaySettings(relay::UdpSocket s) : socket(std::move(s)) {}
  relay::UdpSocket socket;
  std::size_t capacity = kUdpAssociationCapacity;
  std::chrono::seconds lifetime = kUdpAssociationLifetime;
};

// Serves the relay socket until the inbound is stopped. Datagrams are not
// carried yet: each one is read and dropped, so that nothing piles up.
base::Task<engine::InboundResult> socks5_udp_relay_run(UdpRelaySettings settings,
                                                       std::shared_ptr<const engine::AppContext> context,
                                                       std::shared_ptr<engine::FocusOutboundSlot> focus);

}  // namespace zelmio::core::inbound::socks
