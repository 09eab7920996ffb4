#pragma once
// The local HTTP proxy inbound. Its listener is bound with the engine's
// other inbounds; requests are not served yet: each accepted connection is
// closed at once, and so is an HTTP request that arrives on the SOCKS port.

#include <memory>

#include "base/task.h"
#include "core/context/inbounds.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::http {

// The per-listener state every connection of one listener shares.
struct HttpProxyHandler {
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
};

std::shared_ptr<const HttpProxyHandler> http_proxy_handler_new(std::shared_ptr<const engine::AppContext> context,
                                                              std::shared_ptr<engine::FocusOutboundSlot> focus);

struct HttpInbound {
  relay::TcpListener listener;
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
};

// Accepts clients until the inbound is stopped.
base::Task<engine::InboundResult> http_inbound_accept_loop(HttpInbound inbound);

// Serves one client connection to its end.
base::Task<void> http_connection_task(relay::TcpStream stream, std::shared_ptr<const HttpProxyHandler> handler);

}  // namespace zelmio::core::inbound::http
