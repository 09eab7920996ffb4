#pragma once
// How the local DNS server answers one request, by its strategy: a fake
// address ("fake_dns"), the direct resolver on the physical network
// ("direct"), the DNS server behind the line ("proxy"), or per name by the
// domain rules ("auto": PROXY through the line, DIRECT and unmatched
// direct, REJECT refused; "china_dns": PROXY fake, DIRECT direct, REJECT
// refused, unmatched by the CIDR rules and the GeoIP country of the direct
// answer's addresses).
//
// Requests that do not ask for recursion, are no standard query, are
// responses or carry no question get the refusal reply at once. An error
// means no reply at all: the client sees its own time-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/dns/message.h"
#include "core/dns/resolver.h"
#include "core/proxy/dns_datagram.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::dns {

namespace wire = ::zelmio::core::dns;

enum class LocalDnsStrategy : std::uint8_t { ChinaDns = 0, FakeDns = 1, Direct = 2, Proxy = 3, Auto = 4 };

// "china_dns", "fake_dns", "direct", "proxy", "auto", compared exactly.
std::optional<LocalDnsStrategy> local_dns_strategy_from(std::string_view text);

// The datagram path to the proxy upstream, opened on the first proxied
// request and kept for the next ones; the lock lets one exchange through
// at a time.
struct UpstreamSlot {
  std::shared_ptr<base::AsyncMutex> lock = base::AsyncMutex::create();
  std::optional<proxy::ProxiedDnsClient> client;
};

struct LocalDnsHandler {
  LocalDnsStrategy strategy = LocalDnsStrategy::FakeDns;
  std::shared_ptr<const wire::Resolver> direct;
  common::SocketAddr proxy_upstream = common::SocketAddrV4{};
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
  std::shared_ptr<UpstreamSlot> upstream = std::make_shared<UpstreamSlot>();
};

// `proxy_dns` as the proxy upstream: an IPv4 or IPv6 address (port 53), or
// a socket address; anything else (or nothing) is the `local_dns_proxy`
// setting.
common::SocketAddr proxy_upstream_from(const std::optional<std::string>& text);

// `direct_dns` as the direct resolver: its one upstream, or the default
// resolver when it is absent or names none.
std::shared_ptr<const wire::Resolver> direct_resolver_from(const std::optional<std::string>& text,
                                                          const relay::ConnectOpts& opts);

base::Task<base::Result<wire::Message>> local_dns_resolve(const wire::Message& request,
                                                         std::shared_ptr<const LocalDnsHandler> handler);

// The same answer when it needs no wait (a refusal, or a fake address under
// "fake_dns"); nothing when it has to be looked up or sent on.
[[nodiscard]] std::optional<base::Result<wire::Message>> local_dns_resolve_now(const wire::Message& request,
                                                                               const LocalDnsHandler& handler);

// The direct resolver's answer: the first question echoed, every record of
// the address look-up (whatever the question's type), NoError with RD and
// RA. Fails when the look-up fails or finds no address.
base::Task<base::Result<wire::Message>> direct_dns_resolve(const wire::Message& request,
                                                          const LocalDnsHandler& handler);

// The refusal: NotImp with the first question echoed (RD clear, RA set),
// or an empty NoError reply (RD and RA set) when there is no question.
wire::Message build_dns_reply(const wire::Message& request);

// The request through the line to the proxy upstream: a fresh random ID on
// the way out, the client's own on the way back; one exchange at a time, at
// most the resolver time-out each; replies with another ID are ignored. The
// path is opened on first use and dropped after a send or receive error or
// once another line is focused.
base::Task<base::Result<wire::Message>> dns_upstream_query(const wire::Message& request,
                                                          std::shared_ptr<const LocalDnsHandler> handler);

}  // namespace zelmio::core::inbound::dns
