/*
 * Carries one DNS query over a loopback UDP socket and queues the answer for the device as an
 * IP/UDP packet. tun_dns_relay binds the socket, starts tun_dns_dispatch as a separate task,
 * passes it the query through a one-slot channel and waits for it within a time limit. The
 * dispatch writes a real answer itself; when it fails or runs out of time, the relay sends what
 * dns_failure_answer builds. tun_dns_fail_at_once takes that second path alone, without a task or
 * a wait.
 */
#include "core/inbound/tun/dns_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/time_limit.h"
#include "core/context/timings.h"
#include "core/dns/message.h"
#include "core/inbound/tun/packet.h"

namespace zelmio::core::inbound::tun {

namespace {

namespace asio = boost::asio;

constexpr const char* kDispatchFailed = "tun dns dispatch request,send to dns server failed";
// A UDP payload over IPv4 has at most 65507 bytes, so an answer fits whole.
constexpr std::size_t kAnswerBuffer = 65536;

// Port 0 lets the system pick a free port, so relays running at the same time do not collide.
common::SocketAddr loopback_any_port() { return common::SocketAddrV4{{127, 0, 0, 1}, 0}; }

// True when the dispatch ended with its answer written.
base::Task<bool> answered(base::JoinHandle<base::VoidResult> dispatch) {
  // The wait, the task and the dispatch's own result can each fail; they are checked in that order
  // because *outcome may be read only once outcome holds a value.
  auto [ec, outcome] = co_await dispatch.join(asio::as_tuple(asio::use_awaitable));
  co_return !ec && outcome && *outcome;
}

}  // namespace

base::Task<base::VoidResult> tun_write_dns_reply(common::SocketAddr source, common::SocketAddr destination,
                                                 base::ByteView payload, PacketSender tx) {
  auto packet = build_udp_packet(source, destination, payload);
  if (!packet) co_return std::unexpected(packet.error());
  // as_tuple hands a failed send back as an error code instead of throwing, so that it can become
  // BrokenPipe.
  auto [ec, sent] = co_await tx.send(std::move(*packet), asio::as_tuple(asio::use_awaitable));
  if (ec || !sent) co_return base::fail(base::IoErrorKind::BrokenPipe, "tun stack stopped");
  co_return base::VoidResult{};
}

base::Task<base::VoidResult> tun_write_udp_packet(PacketSender tx, common::SocketAddr peer, common::Address remote,
                                                  base::ByteView payload) {
  const auto* source = remote.socket_addr();
  if (!source) co_return base::fail(base::IoErrorKind::InvalidInput, "tun destination must not be an domain name address");
  co_return co_await tun_write_dns_reply(*source, peer, payload, std::move(tx));
}

base::Task<base::VoidResult> tun_dns_dispatch(base::Receiver<base::Bytes> query, relay::UdpSocket socket,
                                              common::SocketAddr local_dns, common::SocketAddr querier,
                                              common::SocketAddr dns_addr, PacketSender tx) {
  auto [ec, payload] = co_await query.recv(asio::as_tuple(asio::use_awaitable));
  if (ec || !payload) co_return base::fail_other(kDispatchFailed);
  auto sent = co_await socket.send_to(*payload, local_dns);
  if (!sent) co_return std::unexpected(sent.error());
  if (*sent < payload->size()) co_return base::fail_other(kDispatchFailed);
  base::Bytes buf(kAnswerBuffer);
  // The loop has no limit of its own: while local_dns stays silent it runs on until tun_dns_relay
  // ends and aborts the task.
  for (;;) {
    auto got = co_await socket.recv_from(buf);
    if (!got) co_return std::unexpected(got.error());
    if (!(got->from == local_dns)) continue;
    // The packet names dns_addr as its source, not local_dns, because the application expects the
    // answer from the address it asked.
    co_return co_await tun_write_dns_reply(dns_addr, querier, base::ByteView(buf).first(got->size), std::move(tx));
  }
}

std::optional<base::Bytes> dns_failure_answer(base::ByteView query) {
  auto decoded = dns::decode_message(query);
  const auto* request = std::get_if<dns::Message>(&decoded);
  if (!request) return std::nullopt;
  dns::Message answer;
  answer.header.id = request->header.id;
  answer.header.response = true;
  answer.header.opcode = request->header.opcode;
  answer.header.ra = true;
  const bool has_question = !request->questions.empty();
  answer.header.rd = !has_question;
  // RCODE 4 is "not implemented". A query with two questions gets this code and only its first
  // question back.
  answer.header.rcode = has_question ? 4 : 0;
  if (has_question) answer.questions.push_back(request->questions.front());
  return dns::encode_message(answer);
}

base::Task<void> tun_dns_relay(std::shared_ptr<const DnsRelaySettings> settings, common::SocketAddr querier,
                               base::Bytes query) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = relay::bind_udp_relay_socket(ex, loopback_any_port(), settings->connect_opts);
  if (!socket) co_return;
  auto [query_tx, query_rx] = base::make_channel<base::Bytes>(1);
  // The dispatch is a task of its own so that the time limit can leave it
  // behind; it is aborted, and its socket closed, when the relay ends.
  base::AbortOnDrop<base::VoidResult> dispatch(base::spawn(
      ex, tun_dns_dispatch(std::move(query_rx), std::move(*socket), settings->local_dns, querier, settings->dns_addr,
                           settings->tx)));
  // A channel of one always takes the first query; a refusal would only
  // make the dispatch fail, and the failure answer follow.
  (void)query_tx.try_send(query);
  // With the sender gone, a dispatch that got no query sees its receive fail instead of waiting
  // out the time limit.
  query_tx.reset();
  // An empty done means the time ran out, a false *done that the dispatch failed; both go on to
  // the failure answer.
  auto done = co_await common::within(engine::engine_timings().tun_dns_relay, answered(dispatch.handle()));
  if (done && *done) co_return;
  auto answer = dns_failure_answer(query);
  if (!answer) co_return;
  (void)co_await tun_write_dns_reply(settings->dns_addr, querier, *answer, settings->tx);
}

bool tun_dns_fail_at_once(const DnsRelaySettings& settings, common::SocketAddr querier, base::ByteView query) {
  auto answer = dns_failure_answer(query);
  if (!answer) return false;
  auto packet = build_udp_packet(settings.dns_addr, querier, *answer);
  if (!packet) return false;
  PacketSender tx = settings.tx;
  return tx.try_send(std::move(*packet));
}

}  // namespace zelmio::core::inbound::tun
