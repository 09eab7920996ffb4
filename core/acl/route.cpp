#include "core/acl/route.h"

#include "core/engine/context.h"

namespace zelmio::core::acl {

Policy policy_for_unmatched(std::uint8_t proxy_mode) {
  return proxy_mode == 2 || proxy_mode == 4 ? Policy::Direct : Policy::Proxy;
}

base::Task<Policy> decide_route(const engine::AppContext& ctx, const common::Address&) {
  // No rule set is loaded yet: every destination takes the proxy-mode step.
  co_return policy_for_unmatched(ctx.control->load_proxy_mode());
}

}  // namespace zelmio::core::acl
