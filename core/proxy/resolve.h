#pragma once
// Name look-ups for direct connections: the system resolver, run on the
// engine runtime's blocking pool. The engine's own resolvers (plain, DNS
// over TLS or HTTPS, bound to the physical interface) take this over.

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

namespace zelmio::core::proxy {

// The addresses of name, IPv4 and IPv6 in the resolver's order. Errors are
// of kind Other: "[DNS] bare resolve " + name + " failed,err:" + reason.
base::Task<base::Result<std::vector<boost::asio::ip::address>>> bare_resolve(const engine::AppContext& context,
                                                                            std::string name);

// A connected stream to server: a socket address directly, a domain after a
// look-up, trying its addresses in order until one connects.
base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server);

}  // namespace zelmio::core::proxy
