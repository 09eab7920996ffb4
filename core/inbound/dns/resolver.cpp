/*
 * Turns one decoded DNS request into a reply, or into an error that leaves the client without one.
 * local_dns_resolve first lets local_dns_resolve_now settle whatever needs no wait, then branches
 * on the handler's strategy, and for two of the strategies on the domain rules held by the shared
 * context. The replies built here start from empty_reply, while fake and proxied answers come
 * ready-made from the calls that produce them. The early check must stay in front, because
 * reply_with reads the first question unchecked. Two further functions turn configuration text
 * into the upstream address and resolver that a handler carries.
 */
#include "core/inbound/dns/resolver.h"

#include <set>

#include "base/ip_text.h"
#include "base/settings.h"
#include "core/acl/route.h"
#include "core/acl/rule_set.h"
#include "core/common/setting_keys.h"
#include "core/context/context.h"
#include "core/dns/fake_dns.h"

namespace zelmio::core::inbound::dns {

namespace {

// Further questions in the request are ignored. The key returned here serves both the rule match
// and the look-up, so the two work on the same spelling of the name.
base::Result<std::string> question_name(const wire::Message& request) {
  if (request.questions.empty()) return base::fail_other(std::string(wire::kNoQueryText));
  return wire::FakeDns::name_key(request.questions.front().name);
}

base::Result<wire::Message> fake_answer(const wire::Message& request, const LocalDnsHandler& handler) {
  return handler.context->fake_dns->resolve_fake_ip(request);
}

// A response with the request's ID and opcode, RD and RA set, NoError.
wire::Message empty_reply(const wire::Message& request) {
  wire::Message reply;
  reply.header.id = request.header.id;
  reply.header.opcode = request.header.opcode;
  reply.header.response = true;
  reply.header.rd = true;
  reply.header.ra = true;
  return reply;
}

// The request must hold a question, since front() on an empty list is undefined; both callers have
// been through question_name by then, which fails on an empty list.
wire::Message reply_with(const wire::Message& request, std::vector<wire::Record> answers) {
  auto reply = empty_reply(request);
  reply.questions.push_back(request.questions.front());
  reply.answers = std::move(answers);
  return reply;
}

// "china_dns" for a name no domain rule decides: the direct answer's
// addresses, in order, by the CIDR rules and then the country.
base::Task<base::Result<wire::Message>> address_test(const wire::Message& request,
                                                    std::shared_ptr<const LocalDnsHandler> handler) {
  auto name = question_name(request);
  if (!name) co_return std::unexpected(name.error());
  auto records = co_await handler->direct->lookup(*name);
  if (!records) co_return base::fail_other(records.error());
  const auto& rules = *handler->context->acl_rules;
  for (const auto& r : *records) {
    // Records that yield no address have no say in the decision, but they stay in the list and go
    // out with a direct reply.
    auto ip = r.data.as_address(r.rtype);
    if (!ip) continue;
    common::SocketAddr sa = ip->is_v4() ? common::SocketAddr(common::SocketAddrV4{ip->to_v4().to_bytes(), 0})
                                        : common::SocketAddr(common::SocketAddrV6{ip->to_v6().to_bytes(), 0, 0, 0});
    auto policy = acl::match_cidr_rules(rules, common::Address(sa));
    // The country is asked only when no CIDR rule matched and a database is loaded, so a PROXY
    // rule outweighs the country.
    if (policy == acl::Policy::NoMatch && rules.geoip().reader && acl::geoip_is_cn(rules, *ip)) {
      policy = acl::Policy::Direct;
    }
    if (policy == acl::Policy::Direct) co_return reply_with(request, std::move(*records));
    if (policy == acl::Policy::Reject) co_return build_dns_reply(request);
  }
  // Also reached when the look-up succeeds without a single address.
  co_return fake_answer(request, *handler);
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

common::SocketAddr proxy_upstream_from(const std::optional<std::string>& text) {
  auto read = [](std::string_view t) -> std::optional<common::SocketAddr> {
    if (auto v4 = base::parse_ipv4_text(t)) return common::SocketAddrV4{*v4, 53};
    if (auto v6 = base::parse_ipv6_text(t)) return common::SocketAddrV6{*v6, 53, 0, 0};
    return common::parse_socket_addr(t);
  };
  if (text) {
    if (auto sa = read(*text)) return *sa;
  }
  auto fallback = base::settings().text_or(common::kLocalDnsProxySetting, common::kDefaultLocalDnsProxy);
  if (auto sa = read(fallback)) return *sa;
  // Dereferenced unchecked, so the built-in default must remain a text that read accepts.
  return *read(common::kDefaultLocalDnsProxy);
}

std::shared_ptr<const wire::Resolver> direct_resolver_from(const std::optional<std::string>& text,
                                                          const relay::ConnectOpts& opts) {
  if (text && wire::parse_dns_upstream(*text)) return wire::parse_dns_upstreams(std::set<std::string>{*text}, opts);
  return wire::build_resolver(opts);
}

wire::Message build_dns_reply(const wire::Message& request) {
  auto reply = empty_reply(request);
  if (!request.questions.empty()) {
    reply.questions.push_back(request.questions.front());
    reply.header.rcode = wire::rcode::NotImp;
    // empty_reply has set RD, so it has to be cleared again here.
    reply.header.rd = false;
  }
  return reply;
}

base::Task<base::Result<wire::Message>> direct_dns_resolve(const wire::Message& request,
                                                          const LocalDnsHandler& handler) {
  auto name = question_name(request);
  if (!name) co_return std::unexpected(name.error());
  // The copied pointer keeps the resolver alive while the look-up is suspended.
  auto resolver = handler.direct;
  auto records = co_await resolver->lookup(*name);
  if (!records) co_return base::fail_other(records.error());
  if (wire::addresses_of(*records).empty()) co_return base::fail_other("no record found for " + *name);
  co_return reply_with(request, std::move(*records));
}

std::optional<base::Result<wire::Message>> local_dns_resolve_now(const wire::Message& request,
                                                                const LocalDnsHandler& handler) {
  const auto& h = request.header;
  // This comes before the strategy, so "fake_dns" refuses such requests too. Once past it, the
  // request is known to have a question.
  if (!h.rd || h.opcode != static_cast<std::uint8_t>(wire::Opcode::Query) || h.response || request.questions.empty()) {
    return build_dns_reply(request);
  }
  if (handler.strategy == LocalDnsStrategy::FakeDns) return fake_answer(request, handler);
  return std::nullopt;
}

base::Task<base::Result<wire::Message>> local_dns_resolve(const wire::Message& request,
                                                         std::shared_ptr<const LocalDnsHandler> handler) {
  // The UDP server has already tried this before starting a task, but TCP requests come straight
  // here.
  if (auto now = local_dns_resolve_now(request, *handler)) co_return std::move(*now);
  switch (handler->strategy) {
    case LocalDnsStrategy::FakeDns: co_return fake_answer(request, *handler);
    case LocalDnsStrategy::Direct: co_return co_await direct_dns_resolve(request, *handler);
    case LocalDnsStrategy::Proxy: co_return co_await dns_upstream_query(request, handler);
    // These two need the name and the domain rules, which are handled below the switch.
    case LocalDnsStrategy::Auto:
    case LocalDnsStrategy::ChinaDns: break;
  }
  auto name = question_name(request);
  if (!name) co_return std::unexpected(name.error());
  auto policy = acl::match_domain_rules(*handler->context->acl_rules, *name);
  const bool china = handler->strategy == LocalDnsStrategy::ChinaDns;
  switch (policy) {
    case acl::Policy::Proxy:
      if (china) co_return fake_answer(request, *handler);
      co_return co_await dns_upstream_query(request, handler);
    case acl::Policy::Direct: co_return co_await direct_dns_resolve(request, *handler);
    case acl::Policy::Reject: co_return build_dns_reply(request);
    case acl::Policy::NoMatch: break;
  }
  if (china) co_return co_await address_test(request, handler);
  co_return co_await direct_dns_resolve(request, *handler);
}

}  // namespace zelmio::core::inbound::dns
