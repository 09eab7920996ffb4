#pragma once
// The TUN stack's UDP answers: the DNS relay that carries one query from
// the device to the engine's local DNS server over loopback UDP and writes
// the answer (or a failure answer) back as an IP/UDP packet, and the reply
// writers that turn an answer into a packet queued for the device.
//
// A relay runs as a task of its own, so that the packet loop never waits
// for a DNS server; it ends with its socket at the relay time limit. The
// packets go through bounded channels that the packet loop drains into the
// device; a writer waits while its channel is full and fails once the
// stack has stopped.

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/relay/connect_opts.h"
#include "core/relay/udp.h"

namespace zelmio::core::inbound::tun {

using PacketSender = base::Sender<base::Bytes>;

// One UDP packet from `source` (the side that answers) to `destination`
// (the application), queued on `tx`.
base::Task<base::VoidResult> tun_write_dns_reply(common::SocketAddr source, common::SocketAddr destination,
                                                 base::ByteView payload, PacketSender tx);

// The association layer's reply writer for clients behind the device: a
// domain-name remote is "tun destination must not be an domain name
// address" (InvalidInput).
base::Task<base::VoidResult> tun_write_udp_packet(PacketSender tx, common::SocketAddr peer, common::Address remote,
                                                  base::ByteView payload);

// Carries one query (received on `query`) to local_dns from `socket` and
// writes the first datagram that local_dns sends back as the answer from
// dns_addr to querier. Datagrams from anyone else are ignored.
base::Task<base::VoidResult> tun_dns_dispatch(base::Receiver<base::Bytes> query, relay::UdpSocket socket,
                                              common::SocketAddr local_dns, common::SocketAddr querier,
                                              common::SocketAddr dns_addr, PacketSender tx);

// The failure answer to a query: its ID, QR, its OPCODE, RA; with a
// question RCODE 4 and the first question echoed, without one RD and
// RCODE 0. Nothing for a query that does not parse.
std::optional<base::Bytes> dns_failure_answer(base::ByteView query);

struct DnsRelaySettings {
  common::SocketAddr dns_addr;   // the adapter's DNS address (10.10.0.2:53)
  common::SocketAddr local_dns;  // the engine's local DNS server (127.0.0.1:1053)
  relay::ConnectOpts connect_opts;
  PacketSender tx;
};

// One query from querier to dns_addr, relayed within the relay time limit;
// a dispatch that fails or does not finish in time gets the failure answer.
base::Task<void> tun_dns_relay(std::shared_ptr<const DnsRelaySettings> settings, common::SocketAddr querier,
                               base::Bytes query);

// The failure answer to a query that no relay can take, queued on the
// relays' reply channel without waiting: the packet loop calls it. A full
// channel loses the answer, as it would any packet the loop cannot place.
// False when nothing was queued (the query does not parse, or no room).
bool tun_dns_fail_at_once(const DnsRelaySettings& settings, common::SocketAddr querier, base::ByteView query);

}  // namespace zelmio::core::inbound::tun
