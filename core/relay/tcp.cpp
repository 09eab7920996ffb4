#include "core/relay/tcp.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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
// While accepts begin with a wait, one in this many tries the queue first.
constexpr std::uint8_t kAcceptProbeEvery = 8;
// TCP fast-open requests a listener keeps pending: the size of its backlog.
constexpr int kFastOpenQueue = kListenBacklog;

// Owns a raw descriptor until it is handed to an Asio object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

base::IoError last_error() { return base::IoError::from_errno(errno); }

// The listener's TCP options on an accepted connection, in a fixed order.
// TCP_NODELAY is not among them: the listener carries it, and a connection
// it accepts starts with the listener's setting (a system call per
// connection saved).
base::VoidResult apply_accepted_opts(int fd, const TcpOpts& o) {
  if (auto r = apply_buffer_sizes(fd, o); !r) return r;
  if (o.keepalive) return apply_keepalive(fd, *o.keepalive);
  return {};
}

common::SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    common::SocketAddrV6 v6;
    std::copy(a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16, v6.ip.begin());
    v6.port = ntohs(a->sin6_port);
    v6.flowinfo = ntohl(a->sin6_flowinfo);
    v6.scope_id = a->sin6_scope_id;
    return v6;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  common::SocketAddrV4 v4;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
  std::copy(b, b + 4, v4.ip.begin());
  v4.port = ntohs(a->sin_port);
  return v4;
}

base::IoError system_error(int err) {
  return base::io_error(boost::system::error_code(err, asio::error::get_system_category()));
}

// A connect on the non-blocking socket, then a wait for writability and the
// socket's own error. Asio's connect does the same and then asks poll()
// once more whether the socket is writable, a system call per connection
// that the readiness wait has already answered.
base::Task<base::VoidResult> connect_nonblocking(TcpStream& socket, const tcp::endpoint& endpoint) {
  int err = ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ? 0 : errno;
  if (err == 0) co_return base::VoidResult{};
  // An interrupted connect goes on in the background, as one in progress does.
  if (err != EINPROGRESS && err != EINTR) co_return std::unexpected(system_error(err));
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(base::io_error(wec));
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return std::unexpected(system_error(err));
  co_return base::VoidResult{};
}

// The reactor's record of a socket is a protected member of Asio's socket;
// a pointer to it, taken in a class derived from the socket, reaches it
// on any socket without a cast.
struct SocketState : TcpStream {
  static auto implementation(TcpStream& s) -> decltype(auto) {
    return (s.*(&SocketState::impl_)).get_implementation();
  }
};

}  // namespace

void adopt_own_descriptor(TcpStream& socket) {
  namespace ops = boost::asio::detail::socket_ops;
  auto& impl = SocketState::implementation(socket);
  impl.state_ = static_cast<ops::state_type>((impl.state_ | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                             ~ops::possible_dup);
}

base::Task<base::Result<TcpStream>> tcp_connect_with_opts(common::SocketAddr target, ConnectOpts opts) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = common::to_endpoint<tcp>(target);
  const bool v6 = !target.is_v4();
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.ok()) co_return std::unexpected(last_error());
  if (opts.interface_luid && !is_loopback(endpoint.address())) {
    if (auto r = bind_socket_to_interface(fd.get(), v6, *opts.interface_luid); !r) co_return std::unexpected(r.error());
  }
  if (auto r = apply_connect_opts(v6, fd.get(), opts); !r) co_return std::unexpected(r.error());
  if (opts.tcp.fast_open) {
    // Linux's form of a connect that goes out with the first write: the
    // request waits for the first bytes once the kernel holds a cookie for
    // the server, and is an ordinary connect before that.
    if (auto r = set_int_option(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); !r) co_return std::unexpected(r.error());
  }

  TcpStream socket(ex);
  boost::system::error_code ec;
  socket.assign(endpoint.protocol(), fd.get(), ec);
  if (ec) co_return std::unexpected(base::io_error(ec));
  fd.release();
  adopt_own_descriptor(socket);
  if (auto c = co_await connect_nonblocking(socket, endpoint); !c) co_return std::unexpected(std::move(c.error()));
  if (auto r = apply_tcp_stream_opts(socket.native_handle(), opts); !r) co_return std::unexpected(r.error());
  co_return std::move(socket);
}

base::Result<common::SocketAddr> TcpListener::local_addr() const { return common::local_socket_addr(acceptor_); }

base::Result<TcpListener> tcp_listener_bind(const base::Executor& ex, const common::SocketAddr& addr,
                                            const ListenerOpts& opts) {
  auto endpoint = common::to_endpoint<tcp>(addr);
  Fd fd(::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.ok()) return std::unexpected(last_error());
  if (auto r = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1); !r) return std::unexpected(r.error());
  // Accepted connections take TCP_NODELAY from their listener.
  if (auto r = set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, opts.tcp.nodelay ? 1 : 0); !r) {
    return std::unexpected(r.error());
  }
  if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return std::unexpected(last_error());
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(last_error());
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), fd.get(), ec);
  if (ec) return std::unexpected(base::io_error(ec));
  fd.release();
  if (opts.tcp.fast_open) {
    if (auto r = set_int_option(acceptor.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, kFastOpenQueue); !r) {
      return std::unexpected(r.error());
    }
  }
  return TcpListener(std::move(acceptor), opts);
}

base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener) {
  co_return co_await tcp_listener_accept(listener, co_await asio::this_coro::executor);
}

namespace {

struct RawAccepted {
  int fd;
  sockaddr_storage peer;
};

// The next connection's descriptor, with the listener's options applied.
base::Task<base::Result<RawAccepted>> accept_raw(TcpListener& listener) {
  auto& acceptor = listener.acceptor();
  // After a connection that had to be waited for, the next one is most
  // likely not there yet either: wait first rather than spend an accept on
  // finding the queue empty. Every so often the queue is tried first all the
  // same, and in a burst, where connections are waiting, accepts go
  // straight to the queue.
  auto& pace = listener.pace();
  bool wait_first = pace.wait_first && ++pace.since_probe < kAcceptProbeEvery;
  if (pace.since_probe >= kAcceptProbeEvery) pace.since_probe = 0;
  if (wait_first) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(base::io_error(ec));
  }
  bool first_try = true;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int raw = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (raw < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(base::IoError::from_errno(err));
      if (first_try && !wait_first) pace.wait_first = true;
      first_try = false;
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(base::io_error(ec));
      continue;
    }
    if (first_try && !wait_first) pace.wait_first = false;
    Fd fd(raw);
    if (auto r = apply_accepted_opts(fd.get(), listener.opts().tcp); !r) co_return std::unexpected(r.error());
    co_return RawAccepted{fd.release(), ss};
  }
}

// The accepted descriptor as a socket of `on`'s loop.
base::Result<Accepted> adopt_accepted(RawAccepted raw, const base::Executor& on) {
  Fd fd(raw.fd);
  TcpStream stream(on);
  boost::system::error_code ec;
  stream.assign(raw.peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(base::io_error(ec));
  fd.release();
  adopt_own_descriptor(stream);
  return Accepted{std::move(stream), from_sockaddr(raw.peer)};
}

}  // namespace

base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener, base::Executor on) {
  auto raw = co_await accept_raw(listener);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return adopt_accepted(*raw, on);
}

base::Task<base::Result<Placed>> tcp_listener_accept_placed(TcpListener& listener, base::Executor accepting) {
  auto raw = co_await accept_raw(listener);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto place = base::place_connection(accepting);
  auto accepted = adopt_accepted(*raw, place.loop);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return Placed{std::move(*accepted), std::move(place)};
}

}  // namespace zelmio::core::relay
