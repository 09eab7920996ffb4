#pragma once
// The connection to a line's server: a socket address directly, a domain
// after a look-up with the engine's resolver, on sockets bound to the
// physical interface.

#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound {

// A connected stream to server; a domain's addresses are tried in order
// until one connects, and the last failure is returned.
base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server);

}  // namespace zelmio::core::outbound
