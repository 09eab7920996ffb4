/*
 * Turns a destination into an open stream: a fake address is first mapped back to its name, the
 * route is decided on that name, and the connection is then refused, opened directly or left to
 * the line's outbound. The resulting stream forwards every operation to the alternative it holds.
 * On the proxied path it also adds the bytes of successful reads and writes to the counters shared
 * through the context.
 */
#include "core/proxy/auto_proxy_stream.h"

#include <algorithm>

#include "base/asio_error.h"
#include "core/acl/route.h"
#include "core/common/time_limit.h"
#include "core/dns/fake_dns.h"
#include "core/dns/resolver.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/outbound/connect.h"
#include "core/outbound/resolve.h"
#include "core/relay/tcp.h"
#include "core/outbound/links.h"

namespace zelmio::core::proxy {

base::Task<base::Result<std::size_t>> AutoProxyStream::read_some(std::span<std::uint8_t> buf) {
  if (auto* d = direct()) co_return co_await d->read_some(buf);
  // Not null at this point: the variant has two alternatives and direct() has ruled out the first.
  // The other methods rely on the same order of tests.
  auto* p = proxied();
  auto r = co_await p->stream.read_some(buf);
  // Counts what was delivered, not the size of buf. A failed read adds nothing and the end of the
  // stream adds 0.
  if (r) p->counters->add_rx(*r);
  co_return r;
}

base::Task<base::Result<std::size_t>> AutoProxyStream::write_some(std::span<const std::uint8_t> data) {
  if (auto* d = direct()) co_return co_await d->write_some(data);
  auto* p = proxied();
  auto r = co_await p->stream.write_some(data);
  // After a partial write only the part taken is counted, so a caller that offers the rest again
  // does not count it twice.
  if (r) p->counters->add_tx(*r);
  co_return r;
}

base::Task<base::VoidResult> AutoProxyStream::flush() {
  // A direct socket keeps no written bytes back, so there is nothing to send.
  if (direct()) co_return base::VoidResult{};
  co_return co_await proxied()->stream.flush();
}

base::Task<base::VoidResult> AutoProxyStream::shutdown_write() {
  if (auto* d = direct()) co_return co_await d->shutdown_write();
  co_return co_await proxied()->stream.shutdown_write();
}

void AutoProxyStream::close() {
  if (auto* d = direct()) {
    d->close();
  } else {
    proxied()->stream.close();
  }
}

base::Result<common::SocketAddr> AutoProxyStream::local_addr() {
  // The direct path asks the socket on each call and can fail. The proxied path returns the
  // address stored when the stream was made.
  if (auto* d = direct()) return common::local_socket_addr(d->socket());
  return std::get<Proxied>(v_).stream.local_addr();
}

std::optional<common::SocketAddr> direct_target(const std::vector<boost::asio::ip::address>& ips, std::uint16_t port) {
  auto v4 = std::find_if(ips.begin(), ips.end(), [](const auto& ip) { return ip.is_v4(); });
  auto pick = v4 != ips.end() ? v4 : ips.begin();
  if (pick == ips.end()) return std::nullopt;
  if (pick->is_v4()) return common::SocketAddrV4{pick->to_v4().to_bytes(), port};
  return common::SocketAddrV6{pick->to_v6().to_bytes(), port, 0, 0};
}

namespace {

base::Task<base::Result<AutoProxyStream>> direct_connect(std::shared_ptr<const engine::AppContext> context,
                                                         common::Address destination) {
  std::optional<common::SocketAddr> target;
  if (const auto* sa = destination.socket_addr()) {
    target = *sa;
  } else {
    const auto& domain = *destination.domain();
    auto ips = co_await outbound::lookup_name(*context, domain.name);
    if (!ips) co_return std::unexpected(ips.error());
    target = direct_target(*ips, domain.port);
    // The lookup can succeed with an empty list, which is reported here as a failure of its own.
    if (!target) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
  }
  auto stream = co_await relay::tcp_connect_with_opts(*target, context->connect_opts);
  if (!stream) co_return std::unexpected(stream.error());
  co_return AutoProxyStream(common::TcpTransport(std::move(*stream)));
}

}  // namespace

common::Address named_destination(const engine::AppContext& context, common::Address destination) {
  const auto* sa = destination.socket_addr();
  // A destination that is already a name is left alone, and so is every address when the context
  // has no fake DNS.
  if (!sa || !context.fake_dns) return destination;
  dns::IpAddress ip = sa->v4() ? dns::IpAddress(boost::asio::ip::address_v4(sa->v4()->ip))
                               : dns::IpAddress(boost::asio::ip::address_v6(sa->v6()->ip));
  if (!dns::FakeDns::in_fake_net(ip)) return destination;
  auto name = context.fake_dns->lookup_domain(ip);
  if (!name) return destination;
  return common::DomainName{std::move(*name), sa->port()};
}

std::optional<outbound::OutboundSettings> load_focus_outbound(const engine::FocusOutboundSlot& slot) {
  auto line = slot.load();
  if (!line) return std::nullopt;
  // Returned by value, so a later store() to the slot does not change the settings the caller
  // works with.
  return line->settings;
}

base::Task<base::Result<AutoProxyStream>> auto_proxy_connect(std::shared_ptr<const engine::AppContext> context,
                                                             outbound::OutboundSettings outbound,
                                                             common::Address destination) {
  destination = named_destination(*context, std::move(destination));
  auto policy = co_await acl::decide_route(*context, destination);
  if (policy == acl::Policy::Reject) co_return base::fail_other("block");

  if (policy == acl::Policy::Direct) {
    // The same limit as a line's connect: a destination that drops SYNs
    // would otherwise hold the client for the system's minutes of retries.
    std::string name = destination.to_string();
    auto connect = direct_connect(std::move(context), std::move(destination));
    auto done = co_await common::within(engine::engine_timings().outbound_connect, std::move(connect));
    // An empty result means that the time ran out, with the name lookup counted in the limit.
    // Otherwise the inner result is returned, and it can still hold the connect's own error.
    if (!done) co_return base::fail(base::IoErrorKind::TimedOut, "connect direct[" + name + "] timeout");
    co_return std::move(*done);
  }

  // A shared pointer, so all proxied streams of one context add to the same totals, and the
  // counters stay alive as long as a stream uses them.
  auto counters = context->counters;
  auto stream = co_await outbound::connect_outbound(context, std::move(outbound), std::move(destination));
  if (!stream) co_return std::unexpected(stream.error());
  AutoProxyStream::Proxied proxied{std::move(*stream), std::move(counters)};
  co_return AutoProxyStream(std::move(proxied));
}

}  // namespace zelmio::core::proxy
