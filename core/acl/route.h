#pragma once
// The route decision: PROXY, DIRECT or REJECT for one destination, from the
// white hosts, the route cache, the rules, the GeoIP database and the proxy
// mode, and the GeoIP matchers it owns.

#include <cstdint>

#include "base/task.h"
#include "core/acl/policy.h"
#include "core/acl/rule_set.h"
#include "core/common/address.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::acl {

// Never answers NoMatch. Suspends for the route-cache lock and, under proxy
// mode 3, for a name look-up; abandoning it leaves nothing locked or
// half-stored.
base::Task<Policy> decide_route(const engine::AppContext& ctx, const common::Address& destination);

// What the mode makes of a rule's policy: mode 0 sends everything but
// REJECT through the line.
Policy apply_mode_to_match(Policy matched, std::uint8_t proxy_mode);

// The proxy-mode step for a destination that no rule matched, apart from
// mode 3's country test of domains, which needs the resolver.
Policy policy_for_unmatched(std::uint8_t proxy_mode);

// The rules on one destination, white hosts and cache aside: CIDR, exact,
// suffix, keyword, then GeoIP when a database is loaded. NoMatch when none
// applies.
Policy evaluate_rules(const AclRules& rules, const common::Address& destination);

// GEOIP and IP-ASN rules for a socket address: the country rule first, then
// the ASN rule. The caller checks that a database is loaded.
Policy match_geoip_rules(const AclRules& rules, const common::Address& destination);

// Whether the database places ip in country "cn"; always no while the rule
// set has no country rule. The caller checks that a database is loaded.
bool geoip_is_cn(const AclRules& rules, const IpAddress& ip);

}  // namespace zelmio::core::acl
