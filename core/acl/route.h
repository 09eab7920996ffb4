#pragma once
// The route decision: PROXY, DIRECT or REJECT for one destination.

#include <cstdint>

#include "base/task.h"
#include "core/common/address.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::acl {

enum class Policy : std::uint8_t { Proxy = 0, Direct = 1, Reject = 2, NoMatch = 3 };

// Never answers NoMatch.
base::Task<Policy> decide_route(const engine::AppContext& ctx, const common::Address& destination);

// The proxy-mode step for a destination that no rule matched (mode 3's
// country test aside, which needs the resolver and the GeoIP database).
Policy policy_for_unmatched(std::uint8_t proxy_mode);

}  // namespace zelmio::core::acl
