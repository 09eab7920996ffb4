#pragma once
// Names through the engine's resolvers, on sockets bound to the physical
// interface: DIRECT destinations ask the plain resolver; line servers ask
// the secure resolver first and the plain one when it fails.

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

// The addresses of a DIRECT destination's name from the plain resolver.
// Cancellable where it waits, so a caller's time limit ends it at once.
base::Task<base::Result<std::vector<boost::asio::ip::address>>> lookup_name(const engine::AppContext& context,
                                                                          std::string name);

// A connected stream to a line's server: a socket address at once; a name
// through the secure resolver, then the plain one, connected once on its
// first IPv4 address, else its first IPv6 one ("[DNS]look up NAME failed,no
// found ip" when the answer has neither). The caller bounds the time.
base::Task<base::Result<relay::TcpStream>> resolve_and_connect(const engine::AppContext& context,
                                                               common::Address server);

}  // namespace zelmio::core::outbound
