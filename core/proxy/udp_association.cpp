#include "core/proxy/udp_association.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "core/acl/route.h"
#include "core/dns/resolver.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/outbound/datagram.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/relay/udp.h"

namespace zelmio::core::proxy {

namespace {

namespace asio = boost::asio;

// What the association task and its helper tasks share; they all run on the
// task's strand, one at a time, so plain fields need no lock.
struct TaskState {
  TaskState(common::SocketAddr c, UdpAssociationShared s, base::Sender<common::SocketAddr> k)
      : client(c), shared(std::move(s)), keep_alive(std::move(k)) {}
  common::SocketAddr client;
  UdpAssociationShared shared;
  base::Sender<common::SocketAddr> keep_alive;
  bool keep_alive_flag = false;
};

struct DirectSlot {
  explicit DirectSlot(relay::UdpSocket s) : socket(std::move(s)) {}
  relay::UdpSocket socket;
  bool dead = false;  // a receive failed: the next datagram opens a new socket
};

struct ProxySlot {
  explicit ProxySlot(outbound::MonSocket m) : mon(std::move(m)) {}
  outbound::MonSocket mon;
  bool dead = false;
};

// The slot and the task that reads it; the reader goes first when the
// holder is dropped.
template <class Slot>
struct Holder {
  std::shared_ptr<Slot> slot;
  base::AbortOnDrop<void> reader;
};

base::Task<void> write_reply(std::shared_ptr<TaskState> st, common::Address source, base::ByteView payload) {
  st->keep_alive_flag = true;
  auto written = st->shared.reply(st->client, std::move(source), payload);
  // A reply that cannot be written is lost; the association goes on.
  (void)co_await std::move(written);
}

base::Task<void> direct_reader(std::shared_ptr<DirectSlot> slot, std::shared_ptr<TaskState> st) {
  base::Bytes buf(outbound::kDatagramBufferLen);
  for (;;) {
    auto r = co_await slot->socket.recv_from(buf);
    if (!r) {
      slot->dead = true;
      co_return;
    }
    co_await write_reply(st, common::Address(r->from), base::ByteView(buf).first(r->size));
  }
}

base::Task<void> proxy_reader(std::shared_ptr<ProxySlot> slot, std::shared_ptr<TaskState> st) {
  base::Bytes buf;
  for (;;) {
    auto r = co_await outbound::outbound_datagram_recv(slot->mon, buf);
    if (!r) {
      slot->dead = true;
      co_return;
    }
    co_await write_reply(st, std::move(r->source), base::ByteView(buf).first(r->len));
  }
}

base::Task<void> keep_alive_ticker(std::shared_ptr<TaskState> st) {
  for (;;) {
    // Refresh the owner's entry at most once a tick, and only after replies;
    // a full channel keeps the flag for the next tick.
    if (st->keep_alive_flag && st->keep_alive.try_send(st->client)) st->keep_alive_flag = false;
    co_await base::sleep_for(engine::engine_timings().udp_keepalive_tick);
  }
}

// The destination's socket address: a name's first IPv4 address, else its
// first IPv6 one.
base::Task<std::optional<common::SocketAddr>> direct_destination(const engine::AppContext& ctx,
                                                                  const common::Address& target) {
  if (const auto* sa = target.socket_addr()) co_return *sa;
  const auto& domain = *target.domain();
  auto ips = co_await dns::bare_resolve(*ctx.bare_resolver, domain.name);
  if (!ips) co_return std::nullopt;
  co_return direct_target(*ips, domain.port);
}

}  // namespace

base::VoidResult udp_relay_channel_try_send(UdpAssociation& association, common::Address target,
                                            std::shared_ptr<const base::Bytes> payload) {
  if (association.sender.try_send(UdpDatagram(std::move(target), std::move(payload)))) return {};
  return base::fail_other("udp relay channel full");
}

base::Task<void> udp_association_task(common::SocketAddr client, base::Receiver<UdpDatagram> datagrams,
                                      UdpAssociationShared shared, base::Sender<common::SocketAddr> keep_alive) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<TaskState>(client, std::move(shared), std::move(keep_alive));
  const auto& ctx = st->shared.context;
  base::AbortOnDrop<void> ticker(base::spawn(ex, keep_alive_ticker(st)));
  std::optional<Holder<DirectSlot>> v4;
  std::optional<Holder<DirectSlot>> v6;
  std::optional<Holder<ProxySlot>> proxy;

  for (;;) {
    auto [ec, item] = co_await datagrams.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) break;
    const base::ByteView payload(*item->payload);
    // As for a connection: a fake address is routed, resolved and sent
    // through the line by the name it stands for.
    item->target = named_destination(*ctx, std::move(item->target));
    auto policy = co_await acl::decide_route(*ctx, item->target);
    if (policy == acl::Policy::Reject) continue;

    if (policy == acl::Policy::Direct) {
      auto dest = co_await direct_destination(*ctx, item->target);
      if (!dest) continue;
      auto& holder = dest->is_v4() ? v4 : v6;
      if (!holder || holder->slot->dead) {
        holder.reset();
        auto socket = relay::bind_udp_for_peer(ex, *dest, ctx->connect_opts);
        if (!socket) continue;
        auto slot = std::make_shared<DirectSlot>(std::move(*socket));
        holder.emplace(Holder<DirectSlot>{slot, base::AbortOnDrop<void>(base::spawn(ex, direct_reader(slot, st)))});
      }
      // A failed send loses this datagram only; the socket stays.
      (void)co_await holder->slot->socket.send_to(payload, *dest);
      continue;
    }

    if (!proxy || proxy->slot->dead) {
      proxy.reset();
      auto line = load_focus_outbound(*st->shared.focus);
      if (!line) continue;  // "no focus outbound"
      auto opened = co_await outbound::open_outbound_datagram(std::move(*line), ctx);
      if (!opened) continue;
      auto slot = std::make_shared<ProxySlot>(outbound::MonSocket{std::move(*opened), ctx->counters});
      proxy.emplace(Holder<ProxySlot>{slot, base::AbortOnDrop<void>(base::spawn(ex, proxy_reader(slot, st)))});
    }
    auto sent = co_await outbound::outbound_datagram_send(proxy->slot->mon, item->target, payload);
    if (!sent) proxy.reset();
  }
}

UdpAssociationMap::UdpAssociationMap(std::chrono::steady_clock::duration lifetime,
                                     std::optional<std::size_t> capacity, UdpAssociationShared shared,
                                     base::Sender<common::SocketAddr> keep_alive)
    : map_(lifetime, capacity), shared_(std::move(shared)), keep_alive_(std::move(keep_alive)) {}

UdpAssociation* UdpAssociationMap::get(const common::SocketAddr& client) { return map_.get(client, Clock::now()); }

base::VoidResult UdpAssociationMap::send(const common::SocketAddr& client, common::Address target,
                                         std::shared_ptr<const base::Bytes> payload) {
  auto now = Clock::now();
  if (auto* found = map_.get(client, now)) return udp_relay_channel_try_send(*found, std::move(target), std::move(payload));
  auto [tx, rx] = base::make_channel<UdpDatagram>(kUdpDatagramChannelCapacity);
  UdpAssociation created{base::AbortOnDrop<void>(base::spawn(
                             shared_.executor, udp_association_task(client, std::move(rx), shared_, keep_alive_))),
                         std::move(tx)};
  // A new association whose first datagram cannot be queued is abandoned.
  if (auto queued = udp_relay_channel_try_send(created, std::move(target), std::move(payload)); !queued) return queued;
  map_.insert(client, std::move(created), now);
  return {};
}

}  // namespace zelmio::core::proxy
