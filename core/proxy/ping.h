#pragma once
// The latency test of one line.

#include <memory>
#include <string>

#include "base/task.h"
#include "core/engine/context.h"
#include "core/engine/events.h"
#include "core/outbound/links.h"

namespace zelmio::core::proxy {

// Raises exactly one Ping event for the line: the delay in milliseconds, 0
// when the deadline passed first, -1 when the test failed.
base::Task<void> ping_outbound(std::string tag, outbound::OutboundSettings settings,
                               std::shared_ptr<const engine::AppContext> context,
                               std::shared_ptr<engine::EventOutput> output);

}  // namespace zelmio::core::proxy
