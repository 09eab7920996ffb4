#include "core/proxy/auto_proxy_stream.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/acl/route.h"
#include "core/engine/context.h"
#include "core/engine/state.h"
#include "core/outbound/connect.h"
#include "core/proxy/resolve.h"

namespace zelmio::core::proxy {

namespace asio = boost::asio;

base::Task<base::Result<std::size_t>> AutoProxyStream::read_some(std::span<std::uint8_t> buffer) {
  if (auto* d = direct()) {
    auto [ec, n] = co_await d->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
  auto* p = proxied();
  auto r = co_await p->stream.read_some(buffer);
  if (r) p->counters->add_rx(*r);
  co_return r;
}

base::Task<base::Result<std::size_t>> AutoProxyStream::write_some(base::ByteView data) {
  if (auto* d = direct()) {
    if (data.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await d->async_write_some(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
  auto* p = proxied();
  auto r = co_await p->stream.write_some(data);
  if (r) p->counters->add_tx(*r);
  co_return r;
}

base::Task<base::VoidResult> AutoProxyStream::flush() {
  if (direct()) co_return base::VoidResult{};
  co_return co_await proxied()->stream.flush();
}

base::Task<base::VoidResult> AutoProxyStream::shutdown() {
  if (auto* d = direct()) {
    boost::system::error_code ec;
    d->shutdown(relay::TcpStream::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(base::io_error(ec));
    co_return base::VoidResult{};
  }
  co_return co_await proxied()->stream.shutdown();
}

base::Result<common::SocketAddr> AutoProxyStream::local_addr() const {
  if (const auto* d = std::get_if<relay::TcpStream>(&v_)) {
    boost::system::error_code ec;
    auto ep = d->local_endpoint(ec);
    if (ec) return std::unexpected(base::io_error(ec));
    return common::socket_addr_from_endpoint(ep);
  }
  return std::get<Proxied>(v_).stream.local_addr();
}

std::optional<common::SocketAddr> direct_target(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port) {
  auto v4 = std::find_if(ips.begin(), ips.end(), [](const auto& ip) { return ip.is_v4(); });
  auto pick = v4 != ips.end() ? v4 : ips.begin();
  if (pick == ips.end()) return std::nullopt;
  if (pick->is_v4()) return common::SocketAddrV4{pick->to_v4().to_bytes(), port};
  return common::SocketAddrV6{pick->to_v6().to_bytes(), port, 0, 0};
}

std::optional<outbound::OutboundSettings> load_focus_outbound(const engine::FocusOutboundSlot& slot) {
  auto line = slot.load();
  if (!line) return std::nullopt;
  return line->settings;
}

base::Task<base::Result<AutoProxyStream>> auto_proxy_connect(std::shared_ptr<const engine::AppContext> context,
                                                             outbound::OutboundSettings outbound,
                                                             common::Address destination) {
  auto policy = co_await acl::decide_route(*context, destination);
  if (policy == acl::Policy::Reject) co_return base::fail_other("block");

  if (policy == acl::Policy::Direct) {
    std::optional<common::SocketAddr> target;
    if (const auto* sa = destination.socket_addr()) {
      target = *sa;
    } else {
      const auto& domain = *destination.domain();
      auto ips = co_await bare_resolve(*context, domain.name);
      if (!ips) co_return std::unexpected(ips.error());
      target = direct_target(*ips, domain.port);
      if (!target) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
    }
    auto stream = co_await relay::tcp_connect_with_opts(*target, context->connect_opts);
    if (!stream) co_return std::unexpected(stream.error());
    co_return AutoProxyStream(std::move(*stream));
  }

  auto counters = context->counters;
  auto stream = co_await outbound::connect_outbound(context, std::move(outbound), std::move(destination));
  if (!stream) co_return std::unexpected(stream.error());
  AutoProxyStream::Proxied proxied{std::move(*stream), std::move(counters)};
  co_return AutoProxyStream(std::move(proxied));
}

}  // namespace zelmio::core::proxy
