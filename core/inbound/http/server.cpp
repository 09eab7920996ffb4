#include "core/inbound/http/server.h"

#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"
#include "base/task_group.h"
#include "core/context/timings.h"

namespace zelmio::core::inbound::http {

std::shared_ptr<const HttpProxyHandler> http_proxy_handler_new(std::shared_ptr<const engine::AppContext> context,
                                                              std::shared_ptr<engine::FocusOutboundSlot> focus) {
  auto h = std::make_shared<HttpProxyHandler>();
  h->context = std::move(context);
  h->focus = std::move(focus);
  return h;
}

base::Task<engine::InboundResult> http_inbound_accept_loop(HttpInbound inbound) {
  // Clients run in parallel with each other and with this loop, and end
  // with it: when the engine stops the inbound, its open connections close.
  auto ex = base::root_executor(co_await boost::asio::this_coro::executor);
  base::TaskGroup connections;
  auto handler = http_proxy_handler_new(inbound.context, inbound.focus);
  for (;;) {
    auto accepted = co_await relay::tcp_listener_accept(inbound.listener);
    if (!accepted) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    connections.spawn(ex, http_connection_task(std::move(accepted->stream), handler));
  }
}

base::Task<void> http_connection_task(relay::TcpStream stream, std::shared_ptr<const HttpProxyHandler>) {
  boost::system::error_code ec;
  stream.close(ec);
  co_return;
}

}  // namespace zelmio::core::inbound::http
