#include "core/relay/sys.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/bind.h"

namespace zelmio::core::relay {

namespace {

// Buffer sizes above INT_MAX are what the kernel would clamp anyway.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff)); }

constexpr int kMaxKeepaliveSecs = 32767;

}  // namespace

base::VoidResult set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return std::unexpected(base::IoError::from_errno(errno));
  return {};
}

base::VoidResult apply_buffer_sizes(int fd, const TcpOpts& tcp) {
  if (tcp.send_buffer) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_int(*tcp.send_buffer)); !r) return r;
  }
  if (tcp.recv_buffer) return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_int(*tcp.recv_buffer));
  return {};
}

base::VoidResult bind_socket_to_interface(int fd, bool ipv6, std::uint64_t luid) {
  return platform::bind_to_interface(fd, ipv6, luid);
}

base::VoidResult apply_connect_opts(bool target_ipv6, int fd, const ConnectOpts& opts) {
  if (opts.local_ip && opts.local_ip->is_v6() == target_ipv6) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (target_ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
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

base::VoidResult apply_tcp_stream_opts(int fd, const ConnectOpts& opts) {
  if (opts.tcp.nodelay) {
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1); !r) return r;
  }
  if (opts.tcp.keepalive) return apply_keepalive(fd, *opts.tcp.keepalive);
  return {};
}

std::uint32_t keepalive_millis(Duration d) {
  constexpr std::uint64_t kMax = 0xffffffffull;
  if (d.secs > kMax / 1000) return static_cast<std::uint32_t>(kMax);
  std::uint64_t ms = d.secs * 1000 + d.nanos / 1'000'000;
  return static_cast<std::uint32_t>(std::min(ms, kMax));
}

int keepalive_secs(std::uint32_t millis) {
  std::uint64_t secs = (std::uint64_t{millis} + 999) / 1000;
  return static_cast<int>(std::clamp<std::uint64_t>(secs, 1, kMaxKeepaliveSecs));
}

base::VoidResult apply_keepalive(int fd, Duration d) {
  int secs = keepalive_secs(keepalive_millis(d));
  if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs); !r) return r;
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

void set_path_mtu_discovery_do(int fd, bool ipv6) {
  (void)set_int_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  if (ipv6) (void)set_int_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
}

bool is_loopback(const boost::asio::ip::address& ip) {
  if (ip.is_loopback()) return true;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return false;
}

}  // namespace zelmio::core::relay
