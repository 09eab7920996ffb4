#pragma once
// The settings of the engine's outgoing sockets and of its local listeners.

#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace zelmio::core::relay {

// A duration as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

struct TcpOpts {
  std::optional<std::uint32_t> send_buffer;  // SO_SNDBUF
  std::optional<std::uint32_t> recv_buffer;  // SO_RCVBUF
  std::optional<Duration> keepalive;         // keep-alive time and interval
  bool nodelay = false;
  bool fast_open = false;
};

struct ConnectOpts {
  // The interface that outgoing sockets are bound to (the LUID on Windows,
  // the ifindex on Linux); sockets to loopback are never bound.
  std::optional<std::uint64_t> interface_luid;
  // Local address for outgoing sockets (port 0); skipped for a target of
  // the other family.
  std::optional<boost::asio::ip::address> local_ip;
  TcpOpts tcp;
};

struct ListenerOpts {
  TcpOpts tcp;
};

}  // namespace zelmio::core::relay
