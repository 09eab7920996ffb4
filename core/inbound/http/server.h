#pragma once
// The local HTTP proxy inbound (127.0.0.1:1088, and HTTP requests that
// arrive on the SOCKS port). HTTP/1.0 and HTTP/1.1, no authentication.
//
// A CONNECT is routed and opened like a SOCKS CONNECT, answered 200 with an
// empty body, and relayed raw both ways by the counted relay; bytes the
// client sent behind its CONNECT head go into the tunnel first. Any other
// request is forwarded: hop-by-hop headers (and those named in Connection)
// are removed, keep-alive is decided and written back, and the request goes
// to its origin through the listener's pool (http_client.h); the origin's
// response is cleaned the same way and streamed back, framed anew for the
// client (chunked for HTTP/1.1 when its length is unknown, otherwise ended
// by closing). Header names keep the letter case the client or the origin
// wrote. Responses get a Date when they have none.
//
// Refusals are bare: 400 for a request without a usable destination or one
// that does not parse, 500 when no line is focused or the destination
// cannot be reached (REJECT included). No error text reaches the client,
// nothing is logged and no event is raised. A client that opens with the
// HTTP/2 preface is closed without an answer. A client that takes longer
// than the engine's head limit over a request head is closed; an idle
// keep-alive connection stays open.

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/bytes.h"
#include "base/task.h"
#include "core/context/inbounds.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::http {

class HttpClientPool;

// The per-listener state every connection of one listener shares.
struct HttpProxyHandler {
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
  std::shared_ptr<HttpClientPool> pool;
};

// A handler with a new, empty pool whose background work runs on ex.
std::shared_ptr<const HttpProxyHandler> http_proxy_handler_new(std::shared_ptr<const engine::AppContext> context,
                                                              std::shared_ptr<engine::FocusOutboundSlot> focus,
                                                              base::Executor ex);

struct HttpInbound {
  relay::TcpListener listener;
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
};

// Accepts clients until the inbound is stopped.
base::Task<engine::InboundResult> http_inbound_accept_loop(HttpInbound inbound);

// Serves one client connection to its end (or hands it to a tunnel).
// already_read: bytes of the connection that another inbound read before
// handing it over (the SOCKS port's first read); they begin the first request.
base::Task<void> http_connection_task(relay::TcpStream stream, std::shared_ptr<const HttpProxyHandler> handler,
                                      base::ByteView already_read = {});

}  // namespace zelmio::core::inbound::http
