#include "core/relay/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/relay/sys.h"

namespace zelmio::core::relay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kListenBacklog = 1024;
constexpr int kTcpFastOpen = 15;  // TCP_FASTOPEN at level IPPROTO_TCP

// The listener's TCP options on an accepted connection, in a fixed order.
base::VoidResult apply_accepted_opts(SocketHandle fd, const TcpOpts& o) {
  if (auto r = apply_buffer_sizes(fd, o); !r) return r;
  if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, o.nodelay ? 1 : 0); !r) return r;
  if (o.keepalive) return apply_keepalive(fd, *o.keepalive);
  return {};
}

}  // namespace

// Asio opens Winsock sockets overlapped (and inheritable, which
// keep_from_children undoes), and registers them with the completion port on
// first use.
base::Task<base::Result<TcpStream>> tcp_connect_with_opts(common::SocketAddr target, ConnectOpts opts) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = common::to_endpoint<tcp>(target);
  const bool v6 = !target.is_v4();
  TcpStream socket(ex);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return std::unexpected(base::io_error(ec));
  const SocketHandle fd = socket.native_handle();
  if (auto r = keep_from_children(fd); !r) co_return std::unexpected(r.error());
  if (opts.interface_luid && !is_loopback(endpoint.address())) {
    if (auto r = bind_socket_to_interface(fd, v6, *opts.interface_luid); !r) co_return std::unexpected(r.error());
  }
  if (auto r = apply_connect_opts(v6, fd, opts); !r) co_return std::unexpected(r.error());
  if (opts.tcp.fast_open) {
    if (auto r = set_int_option(fd, IPPROTO_TCP, kTcpFastOpen, 1); !r) co_return std::unexpected(r.error());
    // ConnectEx needs a bound socket; one already bound to the local address
    // answers WSAEINVAL, which is fine.
    socket.bind(tcp::endpoint(endpoint.protocol(), 0), ec);
    if (ec && ec.value() != WSAEINVAL) co_return std::unexpected(base::io_error(ec));
  }
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(base::io_error(cec));
  if (auto r = apply_tcp_stream_opts(socket.native_handle(), opts); !r) co_return std::unexpected(r.error());
  co_return std::move(socket);
}

base::Result<common::SocketAddr> TcpListener::local_addr() const { return common::local_socket_addr(acceptor_); }

base::Result<TcpListener> tcp_listener_bind(const base::Executor& ex, const common::SocketAddr& addr,
                                            const ListenerOpts& opts) {
  auto endpoint = common::to_endpoint<tcp>(addr);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // No SO_REUSEADDR: on Windows it would let another program take over the
  // port while we listen on it.
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(base::io_error(ec));
  if (auto r = keep_from_children(acceptor.native_handle()); !r) return std::unexpected(r.error());
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(base::io_error(ec));
  if (opts.tcp.fast_open) {
    if (auto r = set_int_option(acceptor.native_handle(), IPPROTO_TCP, kTcpFastOpen, 1); !r) {
      return std::unexpected(r.error());
    }
  }
  return TcpListener(std::move(acceptor), opts);
}

base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener) {
  co_return co_await tcp_listener_accept(listener, co_await asio::this_coro::executor);
}

// Asio makes the accepted socket on `on`'s loop and ties it to that loop's
// completion port, so it never has to move between loops afterwards.
base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener, base::Executor on) {
  auto& acceptor = listener.acceptor();
  tcp::endpoint peer;
  auto [ec, stream] = co_await acceptor.async_accept(on, peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  if (auto r = keep_from_children(stream.native_handle()); !r) co_return std::unexpected(r.error());
  if (auto r = apply_accepted_opts(stream.native_handle(), listener.opts().tcp); !r) co_return std::unexpected(r.error());
  co_return Accepted{std::move(stream), common::socket_addr_from_endpoint(peer)};
}

base::Task<base::Result<Placed>> tcp_listener_accept_placed(TcpListener& listener, base::Executor accepting) {
  auto place = base::place_connection(accepting);
  auto accepted = co_await tcp_listener_accept(listener, place.loop);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return Placed{std::move(*accepted), std::move(place)};
}

}  // namespace zelmio::core::relay
