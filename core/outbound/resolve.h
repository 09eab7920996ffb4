#pragma once
// The connection to a line's server: a socket address directly, a domain
// after a look-up with the engine's resolver, on sockets bound to the
// physical interface.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound {

// The addresses of name from the engine's resolver. The look-up runs as a
// task of its own, so a caller's time limit ends the wait at once while a
// system look-up already under way finishes in the background.
base::Task<base::Result<std::vector<boost::asio::ip::address>>> lookup_name(const engine::AppContext& context,
                                                                          std::string name);

// A connected stream to server; a domain's addresses are tried in order
// until one connects, and the last failure is returned.
base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server);

}  // namespace zelmio::core::outbound
