#pragma once
// The local DNS inbound. Its sockets are bound with the engine's other
// inbounds; queries are not answered yet: datagrams are read and dropped
// and TCP connections closed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/task.h"
#include "core/context/inbounds.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::dns {

enum class LocalDnsStrategy : std::uint8_t { ChinaDns = 0, FakeDns = 1, Direct = 2, Proxy = 3, Auto = 4 };

// "china_dns", "fake_dns", "direct", "proxy", "auto", compared exactly.
std::optional<LocalDnsStrategy> local_dns_strategy_from(std::string_view text);

struct LocalDnsHandler {
  LocalDnsStrategy strategy = LocalDnsStrategy::FakeDns;
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
};

struct DnsInbound {
  std::optional<relay::TcpListener> tcp;  // network modes 1 and 3
  std::optional<relay::UdpSocket> udp;    // network modes 2 and 3
  std::shared_ptr<const LocalDnsHandler> handler;
};

base::Task<engine::InboundResult> dns_server_run(DnsInbound inbound);

}  // namespace zelmio::core::inbound::dns
