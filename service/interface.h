#pragma once
// The physical interface the engine's own connections leave through, picked
// once at start so that they never loop back into the engine's TUN device.

#include <vector>

#include "base/error.h"
#include "platform/adapters.h"

namespace zelmio::service {

[[nodiscard]] base::Result<platform::InterfaceId> find_outbound_interface();

// The choice itself, over a given adapter list and probe address.
[[nodiscard]] base::Result<platform::InterfaceId> choose_outbound_interface(const std::vector<platform::Adapter>& adapters,
                                                              const std::optional<boost::asio::ip::address>& probe);

}  // namespace zelmio::service
