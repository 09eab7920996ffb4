#pragma once
// Ties a socket's traffic to one network interface, whatever route the system
// would otherwise prefer: the interface of the default route chosen at
// service start, so that the engine's own traffic never loops back into a
// tunnel it serves.

#include <cstdint>

#include "base/error.h"
#include "platform/adapters.h"

namespace zelmio::platform {

// A socket as the system knows it: SOCKET on Windows, a descriptor elsewhere.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// The 4-byte value the interface-binding option takes for an interface
// index, in the byte order each family expects on Windows: network order for
// IP_UNICAST_IF, host order for IPV6_UNICAST_IF.
std::uint32_t unicast_if_value(bool ipv6, std::uint32_t index);

// Binds the socket to the interface with the given id. Fails with
// "invalid interface luid" (kind InvalidInput) when the id names no
// interface and with "invalid interface name" when it is 0; a refused
// option comes back as the system's error.
[[nodiscard]] base::VoidResult bind_to_interface(SocketHandle fd, bool ipv6, InterfaceId id);

}  // namespace zelmio::platform
