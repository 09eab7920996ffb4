#pragma once
// Socket options applied to every outgoing socket of the engine.

#include <cstdint>
#include <optional>

namespace zelmio::core::relay {

struct ConnectOpts {
  // The interface that outgoing sockets are bound to (the LUID on Windows,
  // the ifindex on Linux); sockets to loopback are never bound.
  std::optional<std::uint64_t> interface_luid;
};

struct ListenerOpts {};

}  // namespace zelmio::core::relay
