#include "core/inbound/socks/udp_relay.h"

#include "base/bytes.h"

namespace zelmio::core::inbound::socks {

base::Task<engine::InboundResult> socks5_udp_relay_run(UdpRelaySettings settings,
                                                       std::shared_ptr<const engine::AppContext>,
                                                       std::shared_ptr<engine::FocusOutboundSlot>) {
  base::Bytes buf(65536);
  for (;;) {
    auto r = co_await settings.socket.recv_from(buf);
    if (!r) co_return std::unexpected(engine::InboundError::io(r.error()));
  }
}

}  // namespace zelmio::core::inbound::socks
