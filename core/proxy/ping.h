#pragma once
// The latency test of one line: through the line, one small HTTP exchange
// with a connectivity-check host, timed from the start to the first line of
// the answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/task.h"
#include "core/context/context.h"
#include "core/context/events.h"
#include "core/outbound/links.h"

namespace zelmio::core::proxy {

inline constexpr std::size_t kPingReadBuffer = 1024;

// At most this many latency tests run at once, process-wide: a list of
// thousands of lines would otherwise open as many sockets in one go. The
// others wait their turn, and a test's clock and deadline start with its
// turn, so a waiting line reports the same delay as one tested alone.
inline constexpr std::size_t kPingConcurrency = 32;

// "GET /success.txt HTTP/1.1\r\nHost: <host>\r\nConnection: close\r\nAccept: */*\r\n\r\n"
std::string ping_request(std::string_view host);

// Raises exactly one Ping event for the line, once its turn came: the milliseconds from the
// start until the first line of the answer came; 0 when the deadline passed
// first; -1 when the test failed, also when the line closed without
// answering. Nothing is counted into the traffic counters.
base::Task<void> ping_outbound(std::string tag, outbound::OutboundSettings settings,
                               std::shared_ptr<const engine::AppContext> context,
                               std::shared_ptr<engine::EventOutput> output);

}  // namespace zelmio::core::proxy
