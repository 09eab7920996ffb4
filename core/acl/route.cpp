#include "core/acl/route.h"

#include "core/acl/text.h"
#include "core/acl/white_host.h"
#include "core/dns/resolver.h"
#include "core/context/context.h"

namespace zelmio::core::acl {

namespace {

IpAddress ip_of(const common::SocketAddr& sa) {
  if (const auto* v4 = sa.v4()) return boost::asio::ip::address_v4(v4->ip);
  return boost::asio::ip::address_v6(sa.v6()->ip);
}

// Mode 3 for a domain that no rule matched: DIRECT only when the name
// resolves and every address lies in "cn".
base::Task<Policy> country_test(const engine::AppContext& ctx, const AclRules* rules, std::string name) {
  // Without a database or a country rule no address can pass; the outcome
  // is PROXY whatever the resolver says, so it is not asked.
  if (!rules || !rules->geoip().reader || rules->geoip().countries.empty() || !ctx.bare_resolver) {
    co_return Policy::Proxy;
  }
  auto addresses = co_await dns::bare_resolve(*ctx.bare_resolver, std::move(name));
  if (!addresses || addresses->empty()) co_return Policy::Proxy;
  for (const auto& ip : *addresses) {
    if (!geoip_is_cn(*rules, ip)) co_return Policy::Proxy;
  }
  co_return Policy::Direct;
}

}  // namespace

Policy apply_mode_to_match(Policy matched, std::uint8_t proxy_mode) {
  if (proxy_mode == 0 && matched != Policy::Reject) return Policy::Proxy;
  return matched;
}

Policy policy_for_unmatched(std::uint8_t proxy_mode) {
  return proxy_mode == 2 || proxy_mode == 4 ? Policy::Direct : Policy::Proxy;
}

Policy match_geoip_rules(const AclRules& rules, const common::Address& destination) {
  const auto* sa = destination.socket_addr();
  const auto& geoip = rules.geoip();
  if (!sa || !geoip.reader) return Policy::NoMatch;
  IpAddress ip = ip_of(*sa);
  if (!geoip.countries.empty()) {
    if (auto code = geoip.reader->country_code(ip)) {
      if (auto it = geoip.countries.find(ascii_lower(*code)); it != geoip.countries.end()) return it->second;
    }
  }
  if (geoip.asns.empty()) return Policy::NoMatch;
  auto asn = geoip.reader->asn(ip);
  if (!asn) return Policy::NoMatch;
  auto it = geoip.asns.find(*asn);
  return it == geoip.asns.end() ? Policy::NoMatch : it->second;
}

bool geoip_is_cn(const AclRules& rules, const IpAddress& ip) {
  const auto& geoip = rules.geoip();
  if (geoip.countries.empty() || !geoip.reader) return false;
  auto code = geoip.reader->country_code(ip);
  return code && ascii_lower(*code) == "cn";
}

Policy evaluate_rules(const AclRules& rules, const common::Address& destination) {
  // Network rules apply only to socket addresses and the name rules only to
  // domains, so each destination meets one of the two families.
  Policy r = match_cidr_rules(rules, destination);
  if (r == Policy::NoMatch) r = match_domain_destination(rules, destination);
  if (r == Policy::NoMatch && rules.geoip().reader) r = match_geoip_rules(rules, destination);
  return r;
}

base::Task<Policy> decide_route(const engine::AppContext& ctx, const common::Address& destination) {
  const AclRules* rules = ctx.acl_rules.get();
  Policy matched = Policy::NoMatch;
  if (rules) {
    if (rules->white_hosts() && match_white_host(*rules->white_hosts(), destination) == Policy::Direct) {
      co_return Policy::Direct;
    }
    // The lock spans look-up, evaluation and store, so concurrent decisions
    // for one destination never interleave their cache updates. The work
    // under it never waits, so the lock is nearly always free: taken at
    // once, it costs no round through the event loop.
    auto guard = rules->cache_mutex()->try_lock();
    if (!guard) guard = co_await rules->cache_mutex()->lock();
    RouteCache& cache = rules->cache_locked();
    if (auto hit = cache.get(destination)) {
      matched = *hit;
    } else {
      matched = evaluate_rules(*rules, destination);
      if (matched != Policy::NoMatch) cache.put(destination, matched);
    }
  }
  const std::uint8_t mode = ctx.control->load_proxy_mode();
  if (matched != Policy::NoMatch) co_return apply_mode_to_match(matched, mode);
  if (mode == 3) {
    if (const auto* d = destination.domain()) co_return co_await country_test(ctx, rules, d->name);
  }
  co_return policy_for_unmatched(mode);
}

}  // namespace zelmio::core::acl
