/*
 * Carries each TCP flow of the device from the inner listener to its destination. The accept loop
 * picks an event loop, accepts a connection onto it, looks the peer up in the session table and
 * hands the stream, with the flow's real destination, to a relay task. That task connects through
 * the focused line and copies bytes until either side is done.
 */
#include "core/inbound/tun/tcp_relay.h"

#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"
#include "base/task_group.h"
#include "core/common/stream.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/inbound/tun/packet.h"
#include "core/proxy/relay.h"

namespace zelmio::core::inbound::tun {

base::Task<void> tun_tcp_relay_task(relay::TcpStream client, common::SocketAddr dst,
                                    std::shared_ptr<const engine::AppContext> context,
                                    std::shared_ptr<engine::FocusOutboundSlot> focus) {
  // Read once for each flow, so a line stored in the slot later is seen by the flows that start
  // after it.
  auto line = proxy::load_focus_outbound(*focus);
  if (!line) co_return;
  // Fake address to name, route, then DIRECT, the line or "block"; every
  // failure just closes the application's connection.
  common::Address destination(without_v4_mapping(dst));
  auto stream = co_await proxy::auto_proxy_connect(std::move(context), std::move(*line), std::move(destination));
  if (!stream) co_return;
  common::TcpTransport transport(std::move(client));
  (void)co_await proxy::socks_establish_tunnel(transport, *stream);
}

base::Executor tun_relay_loop(const base::Executor& packet_loop) {
  auto context_of = [](const base::Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); };
  auto loop = base::next_loop(packet_loop);
  // The turn goes round all loops and can land on the packet loop; one more turn then moves past
  // it. With a single loop the second turn gives the same loop again, and relays share it.
  if (context_of(loop) == context_of(packet_loop)) loop = base::next_loop(packet_loop);
  return loop;
}

base::Task<void> tun_tcp_accept_loop(relay::TcpListener listener, std::shared_ptr<TunNatTable> table,
                                     std::shared_ptr<const engine::AppContext> context,
                                     std::shared_ptr<engine::FocusOutboundSlot> focus) {
  auto root = base::root_executor(co_await boost::asio::this_coro::executor);
  base::TaskGroup relays;
  for (;;) {
    auto loop = tun_relay_loop(root);
    // The stream is accepted onto the loop its relay will use, so the loop is chosen before the
    // peer is known, and a connection without a flow uses up a turn too.
    auto accepted = co_await relay::tcp_listener_accept(listener, loop);
    if (!accepted) {
      // Without the pause, an error that lasts, such as running out of descriptors, would make
      // this a busy loop on the packet loop's thread.
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    auto session = table->lookup(without_v4_mapping(accepted->peer));
    // Not a flow the stack rewrote (a local program found the port): the
    // stream closes here, unread.
    if (!session) continue;
    relays.spawn(loop, tun_tcp_relay_task(std::move(accepted->stream), session->dst, context, focus));
  }
}

}  // namespace zelmio::core::inbound::tun
