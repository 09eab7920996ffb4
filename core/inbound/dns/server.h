#pragma once
// The local DNS inbound: receives DNS messages over UDP (and, for network
// modes with TCP, over TCP with the two-byte length framing), hands each
// decoded request to local_dns_resolve and sends the reply back to its
// sender. It only moves messages: no cache, no per-client state.
//
// Every request is answered by its own task, so a slow upstream never holds
// the next request; a TCP connection's requests are answered one after the
// other. Datagrams that do not decode are dropped; a request whose
// resolution fails gets no reply. Answer and connection tasks belong to the
// server and end with it.

#include <memory>
#include <optional>

#include "base/task.h"
#include "core/context/inbounds.h"
#include "core/inbound/dns/resolver.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::inbound::dns {

struct DnsInbound {
  std::optional<relay::TcpListener> tcp;  // network modes 1 and 3
  std::optional<relay::UdpSocket> udp;    // network modes 2 and 3
  std::shared_ptr<const LocalDnsHandler> handler;
};

base::Task<engine::InboundResult> dns_server_run(DnsInbound inbound);

}  // namespace zelmio::core::inbound::dns
