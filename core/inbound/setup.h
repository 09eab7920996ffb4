#pragma once
// The inbound set-up: the host's list of inbound records turned into the
// engine's inbounds, each with its sockets already bound.

#include <memory>
#include <vector>

#include "base/task.h"
#include "core/common/address.h"
#include "core/context/inbound_config.h"
#include "core/context/context.h"
#include "core/context/inbounds.h"
#include "core/context/state.h"

namespace zelmio::core::inbound {

// Walks the records in order: "http", "socks", "dns", "tun" build their
// inbound ("redir" builds nothing), any other tag fails. A later record of a
// kind replaces (and closes) an earlier one. The first failure ends the
// build, and everything built so far is closed.
base::Task<std::expected<engine::Inbounds, engine::InboundError>> build_inbounds(
    std::shared_ptr<const engine::AppContext> context, std::shared_ptr<engine::FocusOutboundSlot> focus,
    std::vector<engine::InboundConfig> configs);

// The listen address of an "http" or "socks" record: address and port
// joined and read as a socket address (IPv6 in brackets).
[[nodiscard]] std::expected<common::SocketAddr, engine::InboundError> listen_socket_addr(const engine::InboundConfig& config);

}  // namespace zelmio::core::inbound
