#pragma once
// Ties a socket's traffic to one network interface, whatever route the system
// would otherwise prefer: the interface of the default route chosen at
// service start, so that the engine's own traffic never loops back into a
// tunnel it serves.

#include <cstdint>

#include "base/error.h"
#include "platform/adapters.h"

namespace zelmio::platform {

// Binds the socket to the interface with the given id. Fails with
// "invalid interface luid" (kind InvalidInput) when the id names no
// interface and with "invalid interface name" when it is 0; a refused
// option comes back as the system's error.
[[nodiscard]] base::VoidResult bind_to_interface(int fd, bool ipv6, InterfaceId id);

}  // namespace zelmio::platform
