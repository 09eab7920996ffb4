/*
 * Makes UDP sockets and moves datagrams through them. The factory functions at the end settle the
 * local address and whether to tie the socket to an interface, then all go through bind_udp, which
 * opens, binds and sets up the socket. Traffic has two forms: coroutines that wait for the socket,
 * and try_ calls that return at once, with an error if it is not ready. Receives skip a refusal
 * caused by an earlier send, so one unreachable peer does not end a receive loop. The send without
 * an address relies on an earlier connect.
 */
#include "core/relay/udp.h"

#include <cerrno>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/relay/sys.h"

namespace zelmio::core::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Any failed step returns an error and the socket is closed on the way out. An empty interface
// skips the interface binding and leaves the route to the system.
base::Result<UdpSocket> bind_udp(const base::Executor& ex, const common::SocketAddr& local,
                                 const std::optional<std::uint64_t>& interface) {
  auto endpoint = common::to_endpoint<udp>(local);
  const bool v6 = !local.is_v4();
#ifdef _WIN32
  // Asio opens Winsock sockets overlapped (and inheritable, which
  // keep_from_children undoes); non-blocking mode serves try_send_to and
  // leaves the overlapped operations alone.
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return std::unexpected(base::io_error(ec));
  if (auto r = keep_from_children(socket.native_handle()); !r) return std::unexpected(r.error());
#else
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(base::IoError::from_errno(errno));
  udp::socket socket(ex);
  boost::system::error_code ec;
  // The socket owns fd only once assign succeeds, so a failure here has to close it by hand. After
  // that, the destructor closes it on every early return.
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(base::io_error(ec));
  }
#endif
  socket.bind(endpoint, ec);
  if (ec) return std::unexpected(base::io_error(ec));
  set_path_mtu_discovery_do(socket.native_handle(), v6);
  if (auto r = disable_udp_connreset(socket.native_handle()); !r) return std::unexpected(r.error());
  if (interface) {
    if (auto r = bind_socket_to_interface(socket.native_handle(), v6, *interface); !r) {
      return std::unexpected(r.error());
    }
  }
  return UdpSocket(std::move(socket));
}

}  // namespace

// The buffer must outlive the wait, as the datagram is written straight into it. A result of 0
// bytes is an empty datagram, not the end of a stream.
base::Task<base::Result<UdpSocket::Received>> UdpSocket::recv_from(std::span<std::uint8_t> buffer) {
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from,
                                                        asio::as_tuple(asio::use_awaitable));
    // The refusal is an ICMP answer to a datagram sent earlier and carries no data, so the wait
    // simply starts again.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return Received{n, common::socket_addr_from_endpoint(from)};
  }
}

// The bytes behind data are not copied and must stay valid until the task finishes; the address is
// taken by value and lives in the coroutine.
base::Task<base::Result<std::size_t>> UdpSocket::send_to(base::ByteView data, common::SocketAddr to) {
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()), common::to_endpoint<udp>(to),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  co_return n;
}

// Never waits for buffer space: a full send buffer comes back as an error, and the caller decides
// whether to drop the datagram or try again.
base::Result<std::size_t> UdpSocket::try_send_to(base::ByteView data, const common::SocketAddr& to) {
  auto ep = common::to_endpoint<udp>(to);
#ifdef _WIN32
  // The socket is non-blocking (bind_udp): a full buffer fails at once.
  boost::system::error_code ec;
  auto sent = socket_.send_to(asio::buffer(data.data(), data.size()), ep, 0, ec);
  if (ec) return std::unexpected(base::io_error(ec));
  return sent;
#else
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking whatever the socket's mode. EINTR is the only
    // error retried, since the interrupted call sent nothing.
    auto n = ::sendto(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                      static_cast<socklen_t>(ep.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(base::IoError::from_errno(errno));
  }
#endif
}

// Takes one queued datagram or fails at once. An empty queue is reported as an error too, so a
// caller draining the socket must tell it from a real failure.
base::Result<UdpSocket::Received> UdpSocket::try_recv_from(std::span<std::uint8_t> buffer) {
#ifdef _WIN32
  // The socket is non-blocking (bind_udp): an empty queue fails at once. Winsock
  // reports an earlier send's ICMP refusal as a reset on a later receive; like
  // ECONNREFUSED below it says nothing about the queue, so it is skipped.
  for (;;) {
    boost::system::error_code ec;
    udp::endpoint from;
    auto n = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
    if (ec == asio::error::connection_reset || ec == asio::error::connection_refused) continue;
    if (ec) return std::unexpected(base::io_error(ec));
    return Received{n, common::socket_addr_from_endpoint(from)};
  }
#else
  for (;;) {
    udp::endpoint from;
    // The full capacity is offered, not size(): a new endpoint counts as IPv4, 16 bytes on Linux,
    // and a 28-byte IPv6 sender address would be cut short.
    socklen_t len = static_cast<socklen_t>(from.capacity());
    auto n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &len);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return std::unexpected(base::IoError::from_errno(errno));
    }
    from.resize(len);
    return Received{static_cast<std::size_t>(n), common::socket_addr_from_endpoint(from)};
  }
#endif
}

// No packet is exchanged. The kernel records the peer, which send then uses as its destination,
// and from then on delivers only datagrams from that address.
base::VoidResult UdpSocket::connect(const common::SocketAddr& peer) {
  boost::system::error_code ec;
  socket_.connect(common::to_endpoint<udp>(peer), ec);
  if (ec) return std::unexpected(base::io_error(ec));
  return {};
}

// Fails if connect has not set a peer. As in send_to, data must stay valid until the task
// finishes.
base::Task<base::Result<std::size_t>> UdpSocket::send(base::ByteView data) {
  auto [ec, n] = co_await socket_.async_send(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  co_return n;
}

// The sender is not reported, so this suits a connected socket, where it can only be the peer.
base::Task<base::Result<std::size_t>> UdpSocket::recv(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
}

base::Result<common::SocketAddr> UdpSocket::local_addr() const { return common::local_socket_addr(socket_); }

base::Result<UdpSocket> udp_socket_with_opts(const base::Executor& ex, const common::SocketAddr& local,
                                             const ConnectOpts& opts) {
  auto ip = common::to_endpoint<udp>(local).address();
  std::optional<std::uint64_t> interface;
  if (!is_loopback(ip)) interface = opts.interface_luid;
  return bind_udp(ex, local, interface);
}

base::Result<UdpSocket> bind_udp_relay_socket(const base::Executor& ex, const common::SocketAddr& local,
                                              const ConnectOpts& opts) {
  return udp_socket_with_opts(ex, local, opts);
}

// The peer's family decides the socket's. A local_ip of the other family is ignored: an IPv6 peer
// with an IPv4 local_ip gets the default SocketAddrV6. Port 0 lets the system choose a free port.
base::Result<UdpSocket> bind_udp_for_peer(const base::Executor& ex, const common::SocketAddr& peer,
                                          const ConnectOpts& opts) {
  auto peer_ip = common::to_endpoint<udp>(peer).address();
  std::optional<common::SocketAddr> local;
  if (peer.is_v4()) {
    if (opts.local_ip && opts.local_ip->is_v4()) local = common::SocketAddrV4{opts.local_ip->to_v4().to_bytes(), 0};
    else local = common::SocketAddrV4{};
  } else {
    if (opts.local_ip && opts.local_ip->is_v6()) local = common::SocketAddrV6{opts.local_ip->to_v6().to_bytes(), 0, 0, 0};
    else local = common::SocketAddrV6{};
  }
  std::optional<std::uint64_t> interface;
  // The test is on the peer, because the local address may be a wildcard that says nothing about
  // where the traffic goes. A socket tied to a physical interface could not reach a loopback peer.
  if (!is_loopback(peer_ip)) interface = opts.interface_luid;
  return bind_udp(ex, *local, interface);
}

// Passes no interface, so the listen address alone decides where datagrams are accepted.
base::Result<UdpSocket> udp_listener_bind(const base::Executor& ex, const common::SocketAddr& listen) {
  return bind_udp(ex, listen, std::nullopt);
}

}  // namespace zelmio::core::relay
