#pragma once
// The client side of SOCKS5 towards an upstream server, without
// authentication: the TCP half of a SOCKS5 line.

#include <memory>

#include "base/task.h"
#include "core/common/address.h"
#include "core/common/socks/messages.h"
#include "core/relay/tcp.h"

namespace zelmio::core::engine {
struct AppContext;
}

namespace zelmio::core::outbound::socks {

// Greeting with "no authentication" alone, then a CONNECT to target over a
// stream already open to the server. On success the stream is ready for the
// payload; a reply other than 0 is the Reply error with its code.
base::Task<std::expected<void, common::socks::SocksError>> socks5_client_handshake(relay::TcpStream& stream,
                                                                    common::Address target);

// Opens the connection to server (a domain is resolved first; the socket is
// bound to the physical interface) and runs the exchange on it. The caller
// bounds the whole by its own time limit.
base::Task<std::expected<relay::TcpStream, common::socks::SocksError>> socks5_client_connect(
    std::shared_ptr<const engine::AppContext> context, common::Address server, common::Address target);

}  // namespace zelmio::core::outbound::socks
