#pragma once
// Behind the TUN stack's inner listener: each accepted connection is one
// TCP flow the stack rewrote, found in the session table by its peer
// address, and relayed to the destination the application asked for
// through the engine's route-and-connect step (a fake address back to its
// name, the route decision, DIRECT or the focused line) and the counted
// relay. A connection with no flow behind it is closed unread.

#include <memory>

#include "base/task.h"
#include "core/common/address.h"
#include "core/inbound/tun/nat.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::tun {

// The event loop of a new relay: the next in turn, and not the packet
// loop's own (given), which every segment of every flow passes through, so
// it keeps its thread to itself wherever there are other loops.
base::Executor tun_relay_loop(const base::Executor& packet_loop);

// Accepts until aborted, beside the packet loop on its event loop; each
// relay runs on the loop tun_relay_loop gives. A failed accept is followed
// by the accept pause. The relays it starts end with it.
base::Task<void> tun_tcp_accept_loop(relay::TcpListener listener, std::shared_ptr<TunNatTable> table,
                                     std::shared_ptr<const engine::AppContext> context,
                                     std::shared_ptr<engine::FocusOutboundSlot> focus);

// One flow, from its destination to the end of its relay; without a
// focused line the client is closed at once.
base::Task<void> tun_tcp_relay_task(relay::TcpStream client, common::SocketAddr dst,
                                    std::shared_ptr<const engine::AppContext> context,
                                    std::shared_ptr<engine::FocusOutboundSlot> focus);

}  // namespace zelmio::core::inbound::tun
