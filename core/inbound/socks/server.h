#pragma once
// The local SOCKS inbound: one port serving SOCKS5, SOCKS4 and SOCKS4a
// clients, and plain HTTP proxy requests recognised by their first byte. A
// CONNECT is routed and opened by the route-and-connect step and relayed by
// the counted relay; a UDP ASSOCIATE points the client at the SOCKS5 UDP
// relay that runs beside the TCP server.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "core/common/address.h"
#include "core/context/inbounds.h"
#include "core/inbound/network_mode.h"
#include "core/inbound/socks/udp_relay.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::http {
struct HttpProxyHandler;
}

namespace zelmio::core::inbound::socks {

// User name -> password, both UTF-8. The set-up leaves it empty.
using UserTable = std::map<std::string, std::string, std::less<>>;

// The inbound as the set-up builds it; read-only afterwards.
struct SocksInbound {
  std::optional<relay::TcpListener> listener;  // unless the mode is UDP only
  common::SocketAddr udp_relay_addr = common::SocketAddrV4{};  // announced in UDP ASSOCIATE replies
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
  std::shared_ptr<const UserTable> users;
  NetworkMode mode = NetworkMode::TcpAndUdp;
  std::optional<UdpRelaySettings> udp;  // when the mode includes UDP
};

// What every client connection shares.
struct SocksShared {
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
  std::shared_ptr<const UserTable> users;
  NetworkMode mode = NetworkMode::TcpAndUdp;
  common::SocketAddr udp_relay_addr = common::SocketAddrV4{};
  std::shared_ptr<const http::HttpProxyHandler> http;
  // Who may use the UDP relay: each UDP ASSOCIATE holds a grant while its
  // connection is open.
  std::shared_ptr<UdpClientGrants> udp_grants;
};

// Runs the TCP server and the UDP relay side by side; the first to end ends
// the inbound with its result (neither ends on its own).
base::Task<engine::InboundResult> socks_inbound_run(SocksInbound inbound);

// Accepts clients and spawns a task for each; a failed accept is dropped
// and followed by a pause.
base::Task<engine::InboundResult> socks_accept_loop(relay::TcpListener listener, std::shared_ptr<SocksShared> shared);

// One client from its first byte to the end of its relay; its result is
// discarded.
base::Task<void> socks_connection_task(relay::TcpStream stream, common::SocketAddr peer,
                                       std::shared_ptr<const SocksShared> shared);

// Why a client's task ended, when it was not a plain end.
using ClientResult = std::expected<void, engine::EngineError>;
base::Task<ClientResult> socks_handle_client(relay::TcpStream& stream, common::SocketAddr peer,
                                             std::shared_ptr<const SocksShared> shared);

// True when the table holds the name with exactly this password.
bool socks_check_user(const UserTable& users, std::string_view name, std::string_view password);

}  // namespace zelmio::core::inbound::socks
