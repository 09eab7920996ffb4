#include "core/inbound/tun/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "core/context/context.h"
#include "core/context/timings.h"
#include "core/inbound/tun/dns_relay.h"
#include "core/inbound/tun/packet.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/proxy/udp_association.h"

namespace zelmio::core::inbound::tun {

namespace {

namespace asio = boost::asio;
using engine::InboundError;

constexpr std::size_t kReadBuffer = 65536;

// What the packet loop and its helpers share. The loop owns it; helpers
// reach it weakly, so that it (and with it the device, the associations
// and the DNS relays) goes as soon as the loop ends, however it ends.
struct StackState {
  StackState(std::unique_ptr<platform::TunDevice> d, std::shared_ptr<TunNatTable> n, proxy::UdpAssociationMap u,
             std::shared_ptr<const DnsRelaySettings> s, std::shared_ptr<const engine::AppContext> c)
      : device(std::move(d)), nat(std::move(n)), udp(std::move(u)), dns(std::move(s)), context(std::move(c)) {}
  std::unique_ptr<platform::TunDevice> device;
  std::shared_ptr<TunNatTable> nat;
  proxy::UdpAssociationMap udp;
  std::shared_ptr<const DnsRelaySettings> dns;
  std::shared_ptr<const engine::AppContext> context;
  base::TaskGroup dns_relays;
};
using WeakState = std::weak_ptr<StackState>;

// Queued reply packets go out with one write each; a refused or partial
// write loses that packet only.
base::Task<void> reply_loop(WeakState weak, base::Receiver<base::Bytes> rx) {
  for (;;) {
    auto [ec, packet] = co_await rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !packet) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    (void)co_await state->device->write_packet(*packet);
  }
}

base::Task<void> keep_alive_loop(WeakState weak, base::Receiver<common::SocketAddr> rx) {
  for (;;) {
    auto [ec, client] = co_await rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !client) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    state->udp.keep_alive(*client);
  }
}

base::Task<void> cleanup_loop(WeakState weak, std::chrono::steady_clock::duration period) {
  base::Interval ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticks.tick();
    auto state = weak.lock();
    if (!state) co_return;
    state->udp.cleanup();
    state->nat->expire();
  }
}


void handle_udp(StackState& state, const base::Executor& root, const ParsedPacket& p, base::ByteView packet) {
  base::ByteView payload = packet.subspan(p.payload_off, p.payload_end - p.payload_off);
  if (p.dst == state.dns->dns_addr) {
    if (state.dns_relays.size() >= kTunDnsRelayLimit) {
      // No relay is free to wait for the local server: the application
      // hears at once that there is no answer, rather than resending into
      // silence until its own time-out.
      (void)tun_dns_fail_at_once(*state.dns, p.src, payload);
      return;
    }
    state.dns_relays.spawn(root, tun_dns_relay(state.dns, p.src, base::Bytes(payload.begin(), payload.end())));
    return;
  }
  auto target = proxy::named_destination(*state.context, without_v4_mapping(p.dst));
  // A full association channel drops the datagram; the loop never waits.
  (void)state.udp.send(p.src, std::move(target), std::make_shared<const base::Bytes>(payload.begin(), payload.end()));
}

}  // namespace

base::Task<engine::InboundResult> tun_stack_run(TunInbound in) {
  auto ex = co_await asio::this_coro::executor;
  auto root = base::root_executor(ex);
  const auto timings = engine::engine_timings();

  auto [udp_reply_tx, udp_reply_rx] = base::make_channel<base::Bytes>(kTunChannelCapacity);
  auto [dns_reply_tx, dns_reply_rx] = base::make_channel<base::Bytes>(kTunChannelCapacity);
  auto [keep_alive_tx, keep_alive_rx] = base::make_channel<common::SocketAddr>(kTunChannelCapacity);
  proxy::UdpReplyWriter writer = [tx = std::move(udp_reply_tx)](common::SocketAddr client, common::Address source,
                                                                 base::ByteView payload) {
    return tun_write_udp_packet(tx, client, std::move(source), payload);
  };
  proxy::UdpAssociationMap udp(timings.udp_association_lifetime, kTunUdpAssociationCapacity,
                               proxy::UdpAssociationShared{in.context, in.focus, std::move(writer), root},
                               std::move(keep_alive_tx));
  auto dns = std::make_shared<const DnsRelaySettings>(
      DnsRelaySettings{in.dns_addr, in.local_dns_addr, in.context->connect_opts, std::move(dns_reply_tx)});
  auto state = std::make_shared<StackState>(std::move(in.device), std::move(in.nat_table), std::move(udp),
                                            std::move(dns), in.context);

  // On this task's strand, one at a time with the loop; aborted before the
  // state goes.
  base::AbortOnDrop<void> dns_replies(base::spawn(ex, reply_loop(state, std::move(dns_reply_rx))));
  base::AbortOnDrop<void> udp_replies(base::spawn(ex, reply_loop(state, std::move(udp_reply_rx))));
  base::AbortOnDrop<void> keep_alive(base::spawn(ex, keep_alive_loop(state, std::move(keep_alive_rx))));
  base::AbortOnDrop<void> cleanup(base::spawn(ex, cleanup_loop(state, timings.udp_association_lifetime)));

  base::Bytes buf(kReadBuffer);
  auto& device = *state->device;
  for (;;) {
    auto n = co_await device.read_packet(buf);
    if (!n) co_return std::unexpected(InboundError::io(n.error()));
    std::span<std::uint8_t> packet(buf.data(), *n);
    auto parsed = parse_packet(packet);
    if (!parsed) continue;
    if (parsed->transport == Transport::Udp) {
      handle_udp(*state, root, *parsed, packet);
      continue;
    }
    if (parsed->transport != Transport::Tcp) continue;
    auto rewrite = state->nat->on_segment(parsed->src, parsed->dst, parsed->tcp);
    if (!rewrite || !rewrite_tcp(packet, *parsed, rewrite->src, rewrite->dst)) continue;
    auto written = co_await device.write_packet(packet);
    if (!written) co_return std::unexpected(InboundError::io(written.error()));
    if (*written == 0) {
      co_return std::unexpected(InboundError::io(base::IoError(base::IoErrorKind::WriteZero, "write zero byte into writer")));
    }
  }
}

}  // namespace zelmio::core::inbound::tun
