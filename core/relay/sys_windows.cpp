/*
 * Puts the relay's socket options on Winsock handles, mostly through set_int_option, which turns a
 * refused option into an IoError. An outgoing TCP connection takes apply_connect_opts before it
 * connects and apply_tcp_stream_opts after. No handle is owned or closed here: after an error,
 * options already set stay set, and the socket is left to its caller.
 */
#include "core/relay/sys.h"

#include <algorithm>
#include <cstring>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "base/system_error.h"

namespace zelmio::core::relay {

namespace {

// Values of the path-MTU options: "do" is 1 on Windows (2 on Linux).
constexpr int kIpMtuDiscover = 71;
constexpr int kIpv6MtuDiscover = 71;
constexpr int kPmtudiscDo = 1;

SOCKET sock(SocketHandle fd) { return static_cast<SOCKET>(fd); }
base::IoError last_error() { return base::system_error(WSAGetLastError()); }

// Sizes above the int range are capped, because a plain cast would turn 3000000000 negative; it
// becomes 2147483647 instead.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff)); }

}  // namespace

base::VoidResult set_int_option(SocketHandle fd, int level, int name, int value) {
  if (::setsockopt(sock(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// A size that is not given leaves the system's own in place. A failure on the send buffer returns
// before the receive buffer is tried.
base::VoidResult apply_buffer_sizes(SocketHandle fd, const TcpOpts& tcp) {
  if (tcp.send_buffer) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_int(*tcp.send_buffer)); !r) return r;
  }
  if (tcp.recv_buffer) return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_int(*tcp.recv_buffer));
  return {};
}

base::VoidResult apply_connect_opts(bool target_ipv6, SocketHandle fd, const ConnectOpts& opts) {
  // A local address of the other family is skipped, not refused: an IPv6 target with an IPv4
  // local_ip connects from an address the system picks.
  if (opts.local_ip && opts.local_ip->is_v6() == target_ipv6) {
    // Zeroed storage leaves the port at 0, so the system chooses a free one.
    sockaddr_storage ss{};
    int len = 0;
    if (target_ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      auto bytes = opts.local_ip->to_v6().to_bytes();
      std::memcpy(&a->sin6_addr, bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      auto bytes = opts.local_ip->to_v4().to_bytes();
      std::memcpy(&a->sin_addr, bytes.data(), 4);
      len = sizeof(sockaddr_in);
    }
    if (::bind(sock(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(last_error());
  }
  return apply_buffer_sizes(fd, opts.tcp);
}

base::VoidResult apply_tcp_stream_opts(SocketHandle fd, const ConnectOpts& opts) {
  if (opts.tcp.nodelay) {
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
  }
  if (opts.tcp.keepalive) return apply_keepalive(fd, *opts.tcp.keepalive);
  return {};
}

base::VoidResult apply_keepalive(SocketHandle fd, Duration d) {
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  // Windows counts the keep-alive time and interval in milliseconds.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = keepalive_millis(d);
  // One value serves both: at 30000, probing starts after 30 idle seconds and an unanswered probe
  // is repeated 30 seconds later.
  vals.keepaliveinterval = vals.keepalivetime;
  DWORD returned = 0;
  if (WSAIoctl(sock(fd), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Both results are dropped, so a socket that refuses the option is still used.
void set_path_mtu_discovery_do(SocketHandle fd, bool ipv6) {
  (void)set_int_option(fd, IPPROTO_IP, kIpMtuDiscover, kPmtudiscDo);
  if (ipv6) (void)set_int_option(fd, IPPROTO_IPV6, kIpv6MtuDiscover, kPmtudiscDo);
}

base::VoidResult disable_udp_connreset(SocketHandle fd) {
  // FALSE stops Winsock from reporting an ICMP port-unreachable as WSAECONNRESET on a later
  // receive, an error UdpSocket::recv_from would hand to its caller.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (WSAIoctl(sock(fd), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

base::VoidResult keep_from_children(SocketHandle fd) {
  // The mask limits the change to the inherit flag. This is not a Winsock call, hence GetLastError
  // below.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(base::system_error(static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace zelmio::core::relay
