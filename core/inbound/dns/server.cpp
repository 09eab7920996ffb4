#include "core/inbound/dns/server.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "core/context/timings.h"

namespace zelmio::core::inbound::dns {

namespace {

base::Task<engine::InboundResult> drain_udp(relay::UdpSocket socket) {
  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await socket.recv_from(buf);
    if (!r) co_return std::unexpected(engine::InboundError::io(r.error()));
  }
}

base::Task<engine::InboundResult> close_tcp(relay::TcpListener listener) {
  for (;;) {
    auto accepted = co_await relay::tcp_listener_accept(listener);
    if (!accepted) co_await base::sleep_for(engine::engine_timings().accept_error_pause);
  }
}

}  // namespace

std::optional<LocalDnsStrategy> local_dns_strategy_from(std::string_view text) {
  if (text == "china_dns") return LocalDnsStrategy::ChinaDns;
  if (text == "fake_dns") return LocalDnsStrategy::FakeDns;
  if (text == "direct") return LocalDnsStrategy::Direct;
  if (text == "proxy") return LocalDnsStrategy::Proxy;
  if (text == "auto") return LocalDnsStrategy::Auto;
  return std::nullopt;
}

base::Task<engine::InboundResult> dns_server_run(DnsInbound inbound) {
  namespace asio = boost::asio;
  if (inbound.tcp && inbound.udp) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, drain_udp(std::move(*inbound.udp)), asio::deferred),
            asio::co_spawn(ex, close_tcp(std::move(*inbound.tcp)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) co_return e1 ? engine::InboundResult{} : r1;
    co_return e2 ? engine::InboundResult{} : r2;
  }
  if (inbound.udp) co_return co_await drain_udp(std::move(*inbound.udp));
  if (inbound.tcp) co_return co_await close_tcp(std::move(*inbound.tcp));
  co_return engine::InboundResult{};
}

}  // namespace zelmio::core::inbound::dns
