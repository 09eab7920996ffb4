#include "core/outbound/connect.h"

#include "core/engine/context.h"

namespace zelmio::core::outbound {

base::Task<base::Result<ProxyStream>> connect_outbound(std::shared_ptr<const engine::AppContext>,
                                                       OutboundSettings outbound, common::Address) {
  // The line protocols join here one by one; until a kind is served its
  // connections fail with the dispatcher's refusal of an unknown kind.
  const char* kind = outbound.index() == 0 ? "socks5" : outbound.index() == 1 ? "ss" : "atls";
  co_return std::unexpected(OutboundError::not_support_protocol(kind).to_io_error());
}

}  // namespace zelmio::core::outbound
