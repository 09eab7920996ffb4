#pragma once
// UDP sockets of the engine. Receives never fail because an earlier send
// drew an ICMP port-unreachable (Linux reports it as ECONNREFUSED on the
// next receive; Windows is told not to with SIO_UDP_CONNRESET), so one
// unreachable peer cannot end a relay that serves many.

#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::relay {

class UdpSocket {
 public:
  explicit UdpSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

  struct Received {
    std::size_t size;
    common::SocketAddr from;
  };
  // The next datagram; ECONNREFUSED left behind by an earlier send is skipped.
  base::Task<base::Result<Received>> recv_from(std::span<std::uint8_t> buffer);
  base::Task<base::Result<std::size_t>> send_to(base::ByteView data, common::SocketAddr to);
  // One non-blocking send straight to the system: safe while other tasks
  // receive or send on the same socket; a full send buffer fails at once
  // (kind WouldBlock) instead of waiting.
  [[nodiscard]] base::Result<std::size_t> try_send_to(base::ByteView data, const common::SocketAddr& to);
  // The next datagram only when one is already waiting (kind WouldBlock when
  // none is); ECONNREFUSED is skipped as above. For a receiver that drains
  // what queued up without a wait per datagram.
  [[nodiscard]] base::Result<Received> try_recv_from(std::span<std::uint8_t> buffer);

  // After connect() the socket sends only to peer and receives only from it.
  [[nodiscard]] base::VoidResult connect(const common::SocketAddr& peer);
  base::Task<base::Result<std::size_t>> send(base::ByteView data);
  // The next datagram from the peer; ECONNREFUSED is skipped as above.
  base::Task<base::Result<std::size_t>> recv(std::span<std::uint8_t> buffer);

  [[nodiscard]] base::Result<common::SocketAddr> local_addr() const;
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

// A UDP socket bound to local, with path-MTU discovery "do" (failures
// ignored) and, when the options name one, bound to the interface (a
// loopback address never is).
[[nodiscard]] base::Result<UdpSocket> udp_socket_with_opts(const base::Executor& ex, const common::SocketAddr& local,
                                             const ConnectOpts& opts);

// The same with the caller's local address.
[[nodiscard]] base::Result<UdpSocket> bind_udp_relay_socket(const base::Executor& ex, const common::SocketAddr& local,
                                              const ConnectOpts& opts);

// A socket for sending to peer: bound to local_ip (port 0) when that is of
// the peer's family, else to the unspecified address of the family; not
// bound to the interface when the peer is on loopback.
[[nodiscard]] base::Result<UdpSocket> bind_udp_for_peer(const base::Executor& ex, const common::SocketAddr& peer,
                                          const ConnectOpts& opts);

// An inbound's UDP socket: bound and path-MTU "do", never interface-bound.
[[nodiscard]] base::Result<UdpSocket> udp_listener_bind(const base::Executor& ex, const common::SocketAddr& listen);

}  // namespace zelmio::core::relay
