#pragma once
// TCP sockets of the engine: outgoing connections bound to the physical
// interface with the engine's connect options, and local listeners that
// apply their TCP options to every accepted connection. Sockets are
// non-blocking, not inherited by child processes, and driven by the
// runtime's reactor; a failed operation closes the socket it made.

#include <cstdint>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::relay {

using TcpStream = boost::asio::ip::tcp::socket;

// Connects to target: interface binding (never for a loopback target), the
// local address and buffer sizes before the connection request, then
// TCP_NODELAY and keep-alive. With fast_open the connection request waits
// for the first write and carries its bytes (TCP_FASTOPEN_CONNECT). No time
// limit of its own: the system's connect time-out applies.
base::Task<base::Result<TcpStream>> tcp_connect_with_opts(common::SocketAddr target, ConnectOpts opts);

class TcpListener {
 public:
  TcpListener(boost::asio::ip::tcp::acceptor acceptor, ListenerOpts opts)
      : acceptor_(std::move(acceptor)), opts_(std::move(opts)) {}

  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  const ListenerOpts& opts() const { return opts_; }
  [[nodiscard]] base::Result<common::SocketAddr> local_addr() const;
  // How the next accept begins: with a wait for the next connection, when
  // the queue was found empty lately, or with the accept itself in a burst.
  struct AcceptPace {
    bool wait_first = false;
    std::uint8_t since_probe = 0;  // accepts begun with a wait since the queue was last tried first
  };
  AcceptPace& pace() { return pace_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  ListenerOpts opts_;
  AcceptPace pace_;
};

// Binds and listens (backlog 1024) with SO_REUSEADDR, which on Linux lets a
// new listener take a port whose old connections linger in TIME_WAIT but
// never shares a port with a live listener. fast_open enables TCP fast open
// on the listener.
[[nodiscard]] base::Result<TcpListener> tcp_listener_bind(const base::Executor& ex, const common::SocketAddr& addr,
                                            const ListenerOpts& opts);

// Tells the socket's reactor what the engine knows of a descriptor it made
// itself and handed over with assign(): it is non-blocking already, and no
// other descriptor shares its file. Asio must otherwise assume neither, and
// pays a system call for each on every connection: an ioctl switching the
// mode on at the first wait, and an explicit removal from epoll before the
// close (which removes an unshared descriptor by itself).
void adopt_own_descriptor(TcpStream& socket);

struct Accepted {
  TcpStream stream;
  common::SocketAddr peer;
};

// Waits for the next connection and applies the listener's TCP options to
// it (buffer sizes, keep-alive; TCP_NODELAY, set either way, it takes from
// the listener); an option that fails closes that connection and is
// returned.
base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener);
// The same, with the connection's socket driven by the event loop of `on`
// (where the task that serves it will run) instead of the caller's.
base::Task<base::Result<Accepted>> tcp_listener_accept(TcpListener& listener, base::Executor on);

// The same, with the connection's event loop chosen by
// base::place_connection from the accepting loop's executor. On Linux the
// choice is made once the connection has come in, from the loads of that
// moment: chosen before the wait, it would count the connection accepted
// just before as busy, and a client that connects again and again would go
// to another loop every time. (On Windows the socket is tied to its loop's
// completion port by the accept itself, so the choice comes first there.)
struct Placed {
  Accepted accepted;
  base::Placement place;
};
base::Task<base::Result<Placed>> tcp_listener_accept_placed(TcpListener& listener, base::Executor accepting);

}  // namespace zelmio::core::relay
