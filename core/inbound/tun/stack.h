#pragma once
// TUN mode's packet stack. One task reads the device packet by packet:
// - TCP segments are rewritten in place by the session table (nat.h) so
//   that the system's own TCP stack carries each flow to the inner listener
//   and back, and written straight back into the device;
// - UDP datagrams to the adapter's DNS address go to a DNS relay task each
//   (dns_relay.h; past the relay limit they get the failure answer at
//   once), every other datagram to the UDP association of its source, with
//   fake addresses turned back into their names;
// - anything else, and every packet the parser refuses, is dropped: a bad
//   packet never ends the stack.
// Beside it, on the same strand, the reply packets of DNS relays and
// associations are drained into the device, associations are refreshed by
// their activity reports, and idle associations and TCP flows expire.
//
// The inner listener's accept loop (tcp_relay.h) matches each accepted
// connection to its flow and relays it through the engine's routing and
// outbounds. The stack ends only with a device error; dropping it aborts the
// accept loop, every association and every relay, and removes the device.

#include <memory>

#include "base/task.h"
#include "core/common/address.h"
#include "core/context/inbounds.h"
#include "core/inbound/tun/nat.h"
#include "platform/tun_device.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::tun {

inline constexpr std::size_t kTunChannelCapacity = 64;
// UDP associations of the device's applications; the least recently used
// one ends when a new one would pass this.
inline constexpr std::size_t kTunUdpAssociationCapacity = 512;
// DNS relays waiting for the local DNS server at once; a query past them
// gets the failure answer (NotImp) at once, without a relay.
inline constexpr std::size_t kTunDnsRelayLimit = 256;

struct TunInbound {
  std::unique_ptr<platform::TunDevice> device;
  std::shared_ptr<TunNatTable> nat_table;
  // The inner listener's accept loop, with every relay it started.
  base::AbortOnDrop<void> accept_task;
  common::SocketAddr dns_addr = common::SocketAddrV4{{10, 10, 0, 2}, 53};
  common::SocketAddr local_dns_addr = common::SocketAddrV4{{127, 0, 0, 1}, 1053};
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
};

// Runs until the device fails; never ends with success.
base::Task<engine::InboundResult> tun_stack_run(TunInbound inbound);

}  // namespace zelmio::core::inbound::tun
