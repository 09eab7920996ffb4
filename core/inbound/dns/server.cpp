#include "core/inbound/dns/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/runtime.h"
#include "base/stream.h"
#include "base/task_group.h"
#include "core/common/stream.h"
#include "core/context/timings.h"

namespace zelmio::core::inbound::dns {

namespace {

namespace asio = boost::asio;
using Handler = std::shared_ptr<const LocalDnsHandler>;
constexpr int kSendTries = 100;

// The largest receive buffer asked of the system: a burst of queries waits
// there while the loop works through the ones before it, rather than being
// dropped (the system caps the value at its own limit).
constexpr int kReceiveBuffer = 4 << 20;
// How many queued datagrams the loop takes without a wait before it lets
// other work run.
constexpr int kReceiveBatch = 64;

// Sends a reply that found the send buffer full: a full buffer is waited out
// briefly, any other failure drops the reply, which the client asked for.
base::Task<void> send_later(base::Bytes reply, common::SocketAddr to, std::shared_ptr<relay::UdpSocket> socket) {
  for (int tries = 0; tries < kSendTries; ++tries) {
    co_await base::sleep_for(std::chrono::milliseconds(1));
    auto sent = socket->try_send_to(reply, to);
    if (sent || sent.error().kind() != base::IoErrorKind::WouldBlock) co_return;
  }
}

// The socket is shared with the receive loop, so sends go straight to the
// system; only a reply that meets a full send buffer takes a task.
void send_reply(const wire::Message& reply, const common::SocketAddr& to, const std::shared_ptr<relay::UdpSocket>& socket,
                base::TaskGroup& answers, const base::Executor& ex) {
  auto bytes = wire::encode_message(reply);
  if (!bytes) return;
  auto sent = socket->try_send_to(*bytes, to);
  if (sent || sent.error().kind() != base::IoErrorKind::WouldBlock) return;
  answers.spawn(ex, send_later(std::move(*bytes), to, socket));
}

base::Task<void> answer_datagram(wire::Message request, common::SocketAddr sender,
                                 std::shared_ptr<relay::UdpSocket> socket, Handler handler) {
  auto reply = co_await local_dns_resolve(request, std::move(handler));
  if (!reply) co_return;
  auto bytes = wire::encode_message(*reply);
  if (!bytes) co_return;
  auto sent = socket->try_send_to(*bytes, sender);
  if (sent || sent.error().kind() != base::IoErrorKind::WouldBlock) co_return;
  co_await send_later(std::move(*bytes), sender, std::move(socket));
}

// One received datagram: answered on the spot when the answer needs no
// wait (a fake address, a refusal), otherwise by a task of its own, so a
// slow upstream never holds the next query.
void take_datagram(base::ByteView datagram, const common::SocketAddr& from,
                   const std::shared_ptr<relay::UdpSocket>& socket, const Handler& handler, base::TaskGroup& answers,
                   const base::Executor& ex) {
  auto decoded = wire::decode_message(datagram);
  auto* request = std::get_if<wire::Message>(&decoded);
  if (!request) return;
  if (auto now = local_dns_resolve_now(*request, *handler)) {
    if (*now) send_reply(**now, from, socket, answers, ex);
    return;
  }
  answers.spawn(ex, answer_datagram(std::move(*request), from, socket, handler));
}

base::Task<engine::InboundResult> udp_receive_loop(std::shared_ptr<relay::UdpSocket> socket, Handler handler) {
  auto ex = base::root_executor(co_await asio::this_coro::executor);
  base::TaskGroup answers;
  boost::system::error_code ignored;
  socket->socket().set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  base::Bytes buf(65536);
  for (;;) {
    auto got = co_await socket->recv_from(buf);
    if (!got) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    // What queued up behind this datagram is taken at once, a batch at a
    // time; the next wait lets other work run.
    for (int taken = 1;; ++taken) {
      take_datagram(base::ByteView(buf).first(got->size), got->from, socket, handler, answers, ex);
      if (taken == kReceiveBatch) break;
      got = socket->try_recv_from(buf);
      if (!got) break;
    }
  }
}

base::Task<base::VoidResult> serve_connection(common::TcpTransport stream, Handler handler) {
  base::Bytes body;
  for (;;) {
    std::uint8_t len[2];
    if (auto r = co_await base::read_exact(stream, len); !r) {
      // A client that closes between messages is done.
      if (r.error().kind() == base::IoErrorKind::UnexpectedEof) co_return base::VoidResult{};
      co_return std::unexpected(r.error());
    }
    body.assign(base::load_be16(len), 0);
    if (auto r = co_await base::read_exact(stream, body); !r) co_return std::unexpected(r.error());
    auto decoded = wire::decode_message(body);
    auto* request = std::get_if<wire::Message>(&decoded);
    if (!request) {
      co_return base::fail(base::IoErrorKind::InvalidData,
                           std::string(wire::decode_error_text(std::get<wire::DecodeError>(decoded))));
    }
    auto reply = co_await local_dns_resolve(*request, handler);
    if (!reply) co_return base::fail_other(reply.error().display());
    auto bytes = wire::encode_message(*reply);
    // The length field holds 16 bits: a longer reply cannot be framed, and
    // the connection ends without it.
    if (!bytes || bytes->size() > 0xFFFF) co_return base::fail(base::IoErrorKind::InvalidData, "dns reply too long");
    base::Bytes framed;
    base::append_be16(framed, static_cast<std::uint16_t>(bytes->size()));
    framed.insert(framed.end(), bytes->begin(), bytes->end());
    if (auto w = co_await base::write_all(stream, framed); !w) co_return std::unexpected(w.error());
  }
}

base::Task<void> connection_task(relay::TcpStream socket, Handler handler) {
  (void)co_await serve_connection(common::TcpTransport(std::move(socket)), std::move(handler));
}

base::Task<engine::InboundResult> tcp_accept_loop(relay::TcpListener listener, Handler handler) {
  auto ex = base::root_executor(co_await asio::this_coro::executor);
  base::TaskGroup connections;
  for (;;) {
    auto accepted = co_await relay::tcp_listener_accept(listener);
    if (!accepted) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    connections.spawn(ex, connection_task(std::move(accepted->stream), handler));
  }
}

}  // namespace

base::Task<engine::InboundResult> dns_server_run(DnsInbound inbound) {
  std::optional<base::Task<engine::InboundResult>> tcp, udp;
  if (inbound.tcp) tcp.emplace(tcp_accept_loop(std::move(*inbound.tcp), inbound.handler));
  if (inbound.udp) {
    udp.emplace(udp_receive_loop(std::make_shared<relay::UdpSocket>(std::move(*inbound.udp)), inbound.handler));
  }
  if (tcp && udp) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(*tcp), asio::deferred),
                                                         asio::co_spawn(ex, std::move(*udp), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return e1 ? engine::InboundResult{} : r1;
    co_return e2 ? engine::InboundResult{} : r2;
  }
  if (udp) co_return co_await std::move(*udp);
  if (tcp) co_return co_await std::move(*tcp);
  co_return engine::InboundResult{};
}

}  // namespace zelmio::core::inbound::dns
