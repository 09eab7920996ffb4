#pragma once
// Socket options of the engine's sockets. The Windows build sets the
// Winsock options themselves; the Linux build their Linux meaning: interface
// binding by index, buffer sizes, TCP keep-alive in seconds, path-MTU
// discovery "do".

#include <cstdint>

#include "base/error.h"
#include "core/relay/connect_opts.h"
#include "platform/bind.h"

namespace zelmio::core::relay {

using platform::SocketHandle;

// setsockopt with an int value; the system's error on failure.
[[nodiscard]] base::VoidResult set_int_option(SocketHandle fd, int level, int name, int value);

// SO_SNDBUF and SO_RCVBUF when set, in that order.
[[nodiscard]] base::VoidResult apply_buffer_sizes(SocketHandle fd, const TcpOpts& tcp);

// Binds the socket to the interface (see platform/bind.h for the errors).
[[nodiscard]] base::VoidResult bind_socket_to_interface(SocketHandle fd, bool ipv6, std::uint64_t luid);

// Before a socket connects or is used: the local address (when its family
// is the target's), then SO_SNDBUF and SO_RCVBUF; the first failure ends it.
[[nodiscard]] base::VoidResult apply_connect_opts(bool target_ipv6, SocketHandle fd, const ConnectOpts& opts);

// Once a TCP stream exists: TCP_NODELAY when asked, then keep-alive.
[[nodiscard]] base::VoidResult apply_tcp_stream_opts(SocketHandle fd, const ConnectOpts& opts);

// SO_KEEPALIVE with the keep-alive time and interval both set to d.
[[nodiscard]] base::VoidResult apply_keepalive(SocketHandle fd, Duration d);

// d in milliseconds (seconds x 1000 + nanoseconds / 1000000), saturated at
// 4294967295.
std::uint32_t keepalive_millis(Duration d);
// The same in the whole seconds Linux counts keep-alive in: rounded up, at
// least 1, at most the kernel's limit of 32767.
int keepalive_secs(std::uint32_t millis);

// IP_MTU_DISCOVER (and IPV6_MTU_DISCOVER for IPv6) set to "do", never
// fragment; failures are ignored.
void set_path_mtu_discovery_do(SocketHandle fd, bool ipv6);

// Windows reports an ICMP port-unreachable as an error of the next UDP
// receive unless SIO_UDP_CONNRESET is switched off; Linux has nothing to
// switch (its receives skip ECONNREFUSED instead).
[[nodiscard]] base::VoidResult disable_udp_connreset(SocketHandle fd);

#ifdef _WIN32
// Winsock sockets are inheritable unless made otherwise, and Asio opens them
// so: clears HANDLE_FLAG_INHERIT, so that no child process holds on to the
// engine's connections (the Linux build opens them close-on-exec).
[[nodiscard]] base::VoidResult keep_from_children(SocketHandle fd);
#endif

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback: such sockets are never
// bound to an interface, which would cut them off from the loopback device.
bool is_loopback(const boost::asio::ip::address& ip);

}  // namespace zelmio::core::relay
