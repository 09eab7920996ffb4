#pragma once
// Internal to the client handshake: the established TLS 1.3 connection. It
// reads application data, stores the server's tickets, answers and requests
// key updates, exports keying material and, after a hand-over, keeps
// deriving traffic keys for whoever took the secrets. tls13.cpp builds it
// once the server Finished is checked and our last flight is queued.

#include <memory>

#include "tls/client/hs.h"

namespace zelmio::tls {

// With `quic` the state is the QUIC form: only NewSessionTicket is read
// (QUIC carries data and its own key updates), a ticket keeps the server's
// transport parameters and must have an early-data limit of 0 or
// 0xffffffff, and the hand-over derives no next keys.
std::unique_ptr<HandshakeState> make_tls13_traffic(std::shared_ptr<const ClientConfig> config, ServerName server_name,
                                                   tls13::TrafficSecrets secrets, HashBlock resumption_master,
                                                   bool quic = false);

}  // namespace zelmio::tls
