#include "core/inbound/socks/udp_relay.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "core/context/timings.h"
#include "core/common/socks/udp_header.h"
#include "core/proxy/udp_association.h"

namespace zelmio::core::inbound::socks {

using common::socks::socks5_accept_udp_datagram;
using common::socks::socks5_encode_udp_to_client;

namespace {

namespace asio = boost::asio;
using IpAddress = boost::asio::ip::address;

IpAddress plain_ip(IpAddress ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

// The relay's map and the grants it checks. The relay task alone owns it;
// its helper tasks reach it weakly. A helper waits on a channel whose
// senders the map holds, so a strong reference there would keep the map,
// and with it the helper, alive after the relay has gone: when the relay
// ends, however it ends (aborted, or its frame destroyed with the runtime),
// the map goes with it, its associations are aborted and their channels
// closed, which ends every helper and association task.
struct RelayState {
  RelayState(proxy::UdpAssociationMap m, std::shared_ptr<UdpClientGrants> g) : map(std::move(m)), grants(std::move(g)) {}
  proxy::UdpAssociationMap map;
  std::shared_ptr<UdpClientGrants> grants;

  void end_revoked() {
    if (grants) map.remove_if([this](const common::SocketAddr& client) { return !grants->allows(client); });
  }
};
using WeakState = std::weak_ptr<RelayState>;

base::Task<void> keep_alive_loop(WeakState weak, base::Receiver<common::SocketAddr> rx) {
  for (;;) {
    auto [ec, client] = co_await rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !client) co_return;
    auto state = weak.lock();
    if (!state) co_return;
    state->map.keep_alive(*client);
  }
}

base::Task<void> cleanup_loop(WeakState weak, std::chrono::steady_clock::duration period) {
  for (;;) {
    {
      auto state = weak.lock();
      if (!state) co_return;
      state->map.cleanup();
    }
    co_await base::sleep_for(period);
  }
}

base::Task<void> revocation_loop(WeakState weak, base::Receiver<std::uint8_t> rx) {
  for (;;) {
    auto [ec, signal] = co_await rx.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !signal) co_return;
    // Several revocations may have queued up; one sweep serves them all.
    while (rx.try_recv()) {
    }
    auto state = weak.lock();
    if (!state) co_return;
    state->end_revoked();
  }
}

// Takes the revocation signal back from the grants when the relay goes, so
// that its channel closes and the loop waiting on it ends, even while
// control connections still hold the grants.
struct RevocationSignal {
  explicit RevocationSignal(std::shared_ptr<UdpClientGrants> g) : grants(std::move(g)) {}
  RevocationSignal(const RevocationSignal&) = delete;
  RevocationSignal& operator=(const RevocationSignal&) = delete;
  ~RevocationSignal() {
    if (grants) grants->set_revocation_signal(base::Sender<std::uint8_t>());
  }
  std::shared_ptr<UdpClientGrants> grants;
};

// Writers hold the relay socket weakly: it closes with the relay, before
// the inbound reports its sockets released, even while association tasks
// are still winding down.
base::Task<base::VoidResult> write_to_client(std::weak_ptr<relay::UdpSocket> weak, common::SocketAddr client,
                                             common::Address source, base::ByteView payload) {
  auto socket = weak.lock();
  if (!socket) co_return base::fail_other("udp relay closed");
  co_return socks5_send_udp_to_client(*socket, client, source, payload);
}

}  // namespace

UdpClientGrants::Lease UdpClientGrants::grant(const std::shared_ptr<UdpClientGrants>& self, const IpAddress& ip,
                                              std::uint16_t port) {
  std::lock_guard lock(self->mu_);
  std::uint64_t id = ++self->next_id_;
  self->entries_.push_back(Entry{id, plain_ip(ip), port});
  return Lease(self, id);
}

bool UdpClientGrants::allows(const common::SocketAddr& source) const {
  auto ep = common::to_endpoint<asio::ip::udp>(source);
  auto ip = plain_ip(ep.address());
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.ip == ip && (e.port == 0 || e.port == ep.port());
  });
}

void UdpClientGrants::set_revocation_signal(base::Sender<std::uint8_t> signal) {
  std::lock_guard lock(mu_);
  signal_ = std::move(signal);
}

void UdpClientGrants::revoke(std::uint64_t id) {
  base::Sender<std::uint8_t> signal;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
    signal = signal_;
  }
  // A full signal channel already holds a wake-up.
  signal.try_send(1);
}

base::VoidResult socks5_send_udp_to_client(relay::UdpSocket& socket, const common::SocketAddr& client,
                                           const common::Address& source, base::ByteView payload) {
  auto datagram = socks5_encode_udp_to_client(source, payload);
  if (!datagram) return base::fail_other(datagram.error().display());
  auto sent = socket.try_send_to(*datagram, client);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

base::Task<engine::InboundResult> socks5_udp_relay_run(UdpRelaySettings settings,
                                                       std::shared_ptr<const engine::AppContext> context,
                                                       std::shared_ptr<engine::FocusOutboundSlot> focus) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<relay::UdpSocket>(std::move(settings.socket));
  const auto lifetime = settings.lifetime.value_or(engine::engine_timings().udp_association_lifetime);
  proxy::UdpReplyWriter writer = [weak = std::weak_ptr<relay::UdpSocket>(socket)](
                                     common::SocketAddr client, common::Address source, base::ByteView payload) {
    return write_to_client(weak, client, std::move(source), payload);
  };
  proxy::UdpAssociationShared shared{std::move(context), std::move(focus), std::move(writer), base::root_executor(ex)};
  auto [keep_alive_tx, keep_alive_rx] = base::make_channel<common::SocketAddr>(proxy::kUdpKeepAliveChannelCapacity);
  auto state = std::make_shared<RelayState>(
      proxy::UdpAssociationMap(lifetime, settings.capacity, std::move(shared), std::move(keep_alive_tx)),
      settings.grants);

  // The helpers run on this task's strand, one at a time with it, and stop
  // with it. Declared after the state, they are aborted before it goes.
  base::AbortOnDrop<void> keep_alive(base::spawn(ex, keep_alive_loop(state, std::move(keep_alive_rx))));
  base::AbortOnDrop<void> cleanup(base::spawn(ex, cleanup_loop(state, lifetime)));
  RevocationSignal revocation_signal(settings.grants);
  base::AbortOnDrop<void> revocations;
  if (settings.grants) {
    auto [signal_tx, signal_rx] = base::make_channel<std::uint8_t>(1);
    settings.grants->set_revocation_signal(std::move(signal_tx));
    revocations = base::AbortOnDrop<void>(base::spawn(ex, revocation_loop(state, std::move(signal_rx))));
  }

  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await socket->recv_from(buf);
    if (!r) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    if (settings.grants && !settings.grants->allows(r->from)) continue;
    auto request = socks5_accept_udp_datagram(base::ByteView(buf).first(r->size));
    if (!request) continue;
    auto payload = std::make_shared<const base::Bytes>(request->payload.begin(), request->payload.end());
    // A full association channel drops the datagram; the relay never waits.
    (void)state->map.send(r->from, std::move(request->target), std::move(payload));
  }
}

}  // namespace zelmio::core::inbound::socks
