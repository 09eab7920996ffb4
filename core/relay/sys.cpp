/*
 * Puts the engine's settings on Linux sockets through setsockopt and bind. The integer options all
 * go through set_int_option, which turns errno into an IoError, and the functions that set several
 * stop at the first failure. A caller applies the address and buffer sizes before connecting and
 * the stream options once the connection exists.
 */
#include "core/relay/sys.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zelmio::core::relay {

namespace {

// Buffer sizes above INT_MAX are what the kernel would clamp anyway.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff)); }

}  // namespace

base::VoidResult set_int_option(SocketHandle fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(base::IoError::from_errno(errno));
  return {};
}

// A size that is not set makes no call at all and leaves the system's default.
base::VoidResult apply_buffer_sizes(SocketHandle fd, const TcpOpts& tcp) {
  if (tcp.send_buffer) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_int(*tcp.send_buffer)); !r) return r;
  }
  if (tcp.recv_buffer) return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_int(*tcp.recv_buffer));
  return {};
}

base::VoidResult apply_connect_opts(bool target_ipv6, SocketHandle fd, const ConnectOpts& opts) {
  // An address of the other family is skipped, not refused: ::1 with an IPv4 target leaves the
  // choice of source to the kernel.
  if (opts.local_ip && opts.local_ip->is_v6() == target_ipv6) {
    // Large enough for either family. The zeroed port stays 0, so the kernel picks one.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (target_ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      // to_bytes already gives network order, so the bytes are copied as they are.
      auto bytes = opts.local_ip->to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), a->sin6_addr.s6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      auto bytes = opts.local_ip->to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(&a->sin_addr));
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(base::IoError::from_errno(errno));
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


// A failure part way leaves the options set before it in place. The number of probes is not
// touched.
base::VoidResult apply_keepalive(SocketHandle fd, Duration d) {
  int secs = keepalive_secs(keepalive_millis(d));
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs); !r) return r;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

void set_path_mtu_discovery_do(SocketHandle fd, bool ipv6) {
  (void)set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  // An IPv6 socket gets both options, since it may also carry IPv4 traffic to mapped addresses.
  if (ipv6) (void)set_int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
}

base::VoidResult disable_udp_connreset(SocketHandle) { return {}; }

}  // namespace zelmio::core::relay
