#pragma once
// The connect step of every proxied TCP connection: reach the line's
// server, perform what the line's kind needs, and return the stream over
// which the caller's bytes travel to the destination.

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/outbound/links.h"
#include "core/outbound/stream.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound {

// Every error is of kind Other and names what failed; the caller attaches
// the line's traffic counters.
base::Task<base::Result<ProxyStream>> connect_outbound(std::shared_ptr<const engine::AppContext> context,
                                                       OutboundSettings outbound, common::Address destination);

}  // namespace zelmio::core::outbound
