#pragma once
// The connect step of every proxied TCP connection: reach the line's
// server, perform what the line's kind needs, and return the stream over
// which the caller's bytes travel to the destination.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/outbound/links.h"
#include "core/outbound/stream.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound {

// "plugin conf err" for any failure of the ShadowTLS options parser; its
// own message is dropped.
[[nodiscard]] base::Result<ShadowTlsOptions> plugin_conf_error(std::expected<ShadowTlsOptions, std::string> parsed);

// The TCP connection to a line's server under the connect limit, the
// resolution included: what + "[" + server + "] timeout" or
// what + "[" + server + "] err:" + the connect error.
base::Task<base::Result<common::TcpTransport>> connect_line_server(std::shared_ptr<const engine::AppContext> context,
                                                                   common::Address server,
                                                                   std::chrono::milliseconds limit, std::string what);

// Every error is of kind Other and names what failed; the caller attaches
// the line's traffic counters.
base::Task<base::Result<ProxyStream>> connect_outbound(std::shared_ptr<const engine::AppContext> context,
                                                       OutboundSettings outbound, common::Address destination);

}  // namespace zelmio::core::outbound
