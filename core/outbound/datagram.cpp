/*
 * Opens the UDP path of an outbound line and moves datagrams through it. open_outbound_datagram
 * yields either a Shadowsocks link, whose socket is connected to the line's server and whose
 * session encrypts the packets, or a SOCKS5 link, which must first learn its relay address over a
 * TCP control connection. outbound_datagram_send and outbound_datagram_recv then branch on the
 * link's kind and add payload bytes, without headers, to the counters. A SOCKS5 link counts as
 * associated once it holds the control connection; until then both directions refuse with "udp not
 * associated".
 */
#include "core/outbound/datagram.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"
#include "core/common/time_limit.h"
#include "core/dns/bare_resolve.h"
#include "core/context/context.h"
#include "core/context/timings.h"
#include "core/common/socks/io.h"
#include "core/common/socks/messages.h"
#include "core/common/socks/udp_header.h"

namespace zelmio::core::outbound {

namespace {

namespace asio = boost::asio;
namespace socks = common::socks;

// Keeps the cause's text but not its kind: the result is of kind Other whatever went wrong, so a
// caller can tell these failures apart by text only.
base::IoError with_prefix(std::string_view prefix, const base::IoError& cause) {
  return base::IoError::other(std::string(prefix) + cause.display());
}

const base::IoError& not_associated() {
  static const base::IoError e = base::IoError::other("udp not associated");
  return e;
}

bool is_unspecified(const common::SocketAddr& a) {
  if (const auto* v4 = a.v4()) return v4->ip == base::Ipv4Octets{};
  return a.v6()->ip == base::Ipv6Octets{};
}

// Keeps the resolver and the name in its own frame, because resolve_line_server spawns it as a
// separate task and bare_resolve takes the resolver by reference.
base::Task<base::Result<std::vector<dns::IpAddress>>> lookup_owned(std::shared_ptr<const dns::BareResolver> resolver,
                                                                   std::string name) {
  co_return co_await dns::bare_resolve(*resolver, std::move(name));
}

// The relay address of a SOCKS5 reply given as a name: the operating
// system's resolver, each address in turn until one connects.
base::Task<base::VoidResult> connect_to_relay_name(relay::UdpSocket& socket, const common::DomainName& relay) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(relay.name, std::to_string(relay.port),
                                                       asio::as_tuple(asio::use_awaitable));
  // Stands for an empty result list and is also returned when the look-up fails, so the resolver's
  // own error code is not reported. Each failed connect below replaces it, and the caller sees the
  // last one.
  base::IoError last(base::IoErrorKind::InvalidInput, "could not resolve to any address");
  if (ec) co_return std::unexpected(last);
  for (const auto& entry : results) {
    auto addr = common::socket_addr_from_endpoint(entry.endpoint());
    // Connecting a UDP socket only fixes its peer; success does not show that a relay is listening
    // there.
    auto connected = socket.connect(addr);
    if (connected) co_return base::VoidResult{};
    last = connected.error();
  }
  co_return std::unexpected(last);
}

// Runs the SOCKS5 dialogue in its fixed order: method choice, UDP ASSOCIATE, then connecting the
// socket to the relay named in the reply. link.control is set in the last step only, so a failure
// or a timeout on the way leaves the link unassociated and open to another attempt.
base::Task<base::VoidResult> associate_steps(Socks5UdpLink& link, common::Address server,
                                             std::shared_ptr<const engine::AppContext> context) {
  // This address goes into the UDP ASSOCIATE request as the one datagrams will come from, so the
  // socket must be bound before the association starts.
  auto local = link.socket.local_addr();
  if (!local) co_return std::unexpected(local.error());
  auto server_addr = co_await resolve_line_server(*context, server, ServerNameUse::Socks5);
  if (!server_addr) co_return std::unexpected(server_addr.error());
  auto control = co_await relay::tcp_connect_with_opts(*server_addr, context->connect_opts);
  if (!control) co_return std::unexpected(control.error());

  base::Bytes out;
  static constexpr std::uint8_t kNoAuth[] = {socks::kMethodNoAuth};
  if (auto w = socks::socks5_write_handshake_request(kNoAuth, out); !w) co_return std::unexpected(w.error());
  if (auto w = co_await socks::write_message(*control, out); !w) co_return std::unexpected(w.error());
  base::Bytes buf;
  auto method = co_await socks::read_message<std::uint8_t, socks::SocksError>(
      *control, buf, socks::socks5_decode_handshake_response);
  if (!method) co_return std::unexpected(method.error().to_io_error());
  // No authentication was the only method offered, so any other answer, a refusal included, ends
  // the association.
  if (*method != socks::kMethodNoAuth) {
    co_return std::unexpected(socks::socks5_unexpected_method_error(*method).to_io_error());
  }

  // The buffer still holds the handshake request; clearing it keeps those bytes out of the next
  // message.
  out.clear();
  if (auto w = socks::socks5_write_request_header(socks::Socks5Command::UdpAssociate, common::Address(*local), out);
      !w) {
    co_return base::fail_other(w.error().display());
  }
  if (auto w = co_await socks::write_message(*control, out); !w) co_return std::unexpected(w.error());
  auto reply = co_await socks::read_message<socks::Socks5ReplyHeader, socks::SocksError>(
      *control, buf, socks::socks5_decode_response_header);
  if (!reply) co_return std::unexpected(reply.error().to_io_error());
  if (reply->reply.code != socks::Socks5Reply::kSucceeded) {
    co_return std::unexpected(socks::SocksError(reply->reply).to_io_error());
  }

  if (const auto* relay_addr = reply->bound.socket_addr()) {
    common::SocketAddr target = *relay_addr;
    // A server that names no relay address means its own, at that port.
    if (is_unspecified(target)) {
      target = *server_addr;
      if (auto* v4 = std::get_if<common::SocketAddrV4>(&target.v)) v4->port = relay_addr->port();
      else std::get<common::SocketAddrV6>(target.v).port = relay_addr->port();
    }
    if (auto c = link.socket.connect(target); !c) co_return c;
  } else {
    if (auto c = co_await connect_to_relay_name(link.socket, *reply->bound.domain()); !c) co_return c;
  }
  // SOCKS5 ties a UDP association to the TCP connection that asked for it, so the connection must
  // stay open as long as the link is used. Storing it also marks the link as associated, which is
  // why it comes after the socket has its peer.
  link.control = std::move(*control);
  co_return base::VoidResult{};
}

base::Task<base::Result<OutboundDatagram>> open_shadowsocks(shadowsocks::ShadowsocksServerConfig config,
                                                            std::shared_ptr<const engine::AppContext> context) {
  // Resolution comes first because bind_udp_for_peer needs the peer's address to make the socket.
  auto server = co_await resolve_line_server(*context, config.address, ServerNameUse::Shadowsocks);
  if (!server) co_return std::unexpected(server.error());
  auto ex = co_await asio::this_coro::executor;
  auto socket = relay::bind_udp_for_peer(ex, *server, context->connect_opts);
  if (!socket) co_return std::unexpected(socket.error());
  // Once connected, the socket delivers only datagrams from this server, and sends need no
  // address.
  if (auto c = socket->connect(*server); !c) co_return std::unexpected(c.error());
  co_return OutboundDatagram(SsUdpLink{std::move(*socket), shadowsocks::ss_udp_client_session_new(config)});
}

// Line servers are reached on their first IPv4 address, else their first
// IPv6 one.
std::optional<common::SocketAddr> first_v4_else_v6(const std::vector<dns::IpAddress>& ips, std::uint16_t port) {
  // For the list v6 A, v4 B, v4 C this gives B; for v6 A, v6 D it falls back to A. An empty list
  // has begin() equal to end(), which the second test turns into nullopt.
  auto it = std::find_if(ips.begin(), ips.end(), [](const dns::IpAddress& ip) { return ip.is_v4(); });
  if (it == ips.end()) it = ips.begin();
  if (it == ips.end()) return std::nullopt;
  return common::socket_addr_from_endpoint(boost::asio::ip::udp::endpoint(*it, port));
}

}  // namespace

// A server given as an address returns at once, without a look-up. For a name, `use` changes only
// the text for an empty address list; the other failures read the same for both kinds. server is
// read again after the wait, so the caller must keep it alive until then.
base::Task<base::Result<common::SocketAddr>> resolve_line_server(const engine::AppContext& context,
                                                                 const common::Address& server, ServerNameUse use) {
  if (const auto* sa = server.socket_addr()) co_return *sa;
  const auto& domain = *server.domain();
  // Line servers are asked of the secure resolver first; the context has
  // none yet, so the plain resolver answers. The look-up runs as a task of
  // its own so that a caller's time limit ends the wait at once.
  auto ex = co_await asio::this_coro::executor;
  base::AbortOnDrop<base::Result<std::vector<dns::IpAddress>>> lookup(
      base::spawn(ex, lookup_owned(context.bare_resolver, domain.name)));
  auto outcome = co_await lookup.handle().join();
  // The outer result is about the spawned task, the inner one about the look-up it ran; both must
  // hold before the address list can be read.
  if (!outcome) co_return base::fail_other(outcome.error().display());
  if (!*outcome) co_return std::unexpected(outcome->error());
  auto addr = first_v4_else_v6(**outcome, domain.port);
  if (!addr) {
    if (use == ServerNameUse::Socks5) co_return base::fail_other("[DNS]look up " + domain.name + " failed,no found ip");
    co_return base::fail_other("dns lookup domain:" + domain.name + ",not found match ip");
  }
  co_return *addr;
}

// The link starts without a control connection, so it can neither send nor receive until
// socks5_udp_associate has succeeded on it.
base::Result<Socks5UdpLink> socks5_udp_bind(const base::Executor& ex, const engine::AppContext& context) {
  auto socket = relay::bind_udp_relay_socket(ex, common::SocketAddrV4{}, context.connect_opts);
  if (!socket) return std::unexpected(socket.error());
  return Socks5UdpLink{std::move(*socket), std::nullopt};
}

base::Task<base::VoidResult> socks5_udp_associate(Socks5UdpLink& link, common::Address server,
                                                  std::shared_ptr<const engine::AppContext> context) {
  // Refused before anything is sent, so a running association keeps its control connection and its
  // relay.
  if (link.control) co_return base::fail_other("udp is associated");
  // One limit spans the look-up, the TCP connect and both exchanges. The link is passed by
  // reference and must outlive the wait.
  auto done = co_await common::within(engine::engine_timings().udp_associate_open,
                                      associate_steps(link, std::move(server), std::move(context)));
  if (!done) co_return base::fail(base::IoErrorKind::TimedOut, "socks5 udp associate timeout");
  co_return std::move(*done);
}

base::Task<base::Result<OutboundDatagram>> open_outbound_datagram(OutboundSettings outbound,
                                                                  std::shared_ptr<const engine::AppContext> context) {
  // Refused before any look-up or socket.
  if (std::holds_alternative<AnyTlsSettings>(outbound)) co_return base::fail_other("anytls udp not support");
  if (auto* ss = std::get_if<shadowsocks::ShadowsocksServerConfig>(&outbound)) {
    co_return co_await open_shadowsocks(std::move(*ss), std::move(context));
  }
  auto ex = co_await asio::this_coro::executor;
  // Unlike a failed association, a failed bind is returned as an error, because without a socket
  // there is no link to hand out.
  auto link = socks5_udp_bind(ex, *context);
  if (!link) co_return std::unexpected(link.error());
  // A failed association is not this step's failure: the unassociated link
  // refuses its first send, and the association opens a new one later.
  (void)co_await socks5_udp_associate(*link, std::get<Socks5Settings>(outbound).server, std::move(context));
  co_return OutboundDatagram(std::move(*link));
}

// Sends one datagram over the link held by mon. Each error carries the prefix of the link's kind,
// and the counter moves only after the socket has taken the packet.
base::Task<base::VoidResult> outbound_datagram_send(MonSocket& mon, const common::Address& target,
                                                    base::ByteView payload) {
  if (auto* link = std::get_if<Socks5UdpLink>(&mon.datagram)) {
    static constexpr std::string_view kPrefix = "socks5 udp send err:";
    if (!link->control) co_return std::unexpected(with_prefix(kPrefix, not_associated()));
    auto datagram = socks::socks5_encode_udp_datagram(target, payload);
    if (!datagram) co_return base::fail_other(std::string(kPrefix) + datagram.error().display());
    auto sent = co_await link->socket.send(*datagram);
    if (!sent) co_return std::unexpected(with_prefix(kPrefix, sent.error()));
    // Whatever the encoder added in front of the payload is header. For an IPv4 target that is 10
    // bytes: two reserved, fragment, address type, four of address and two of port.
    std::size_t header = datagram->size() - payload.size();
    // With a 10-byte header, 110 bytes sent count as 100. The test keeps the unsigned subtraction
    // from wrapping when no more than the header went out.
    mon.counters->add_tx(*sent > header ? *sent - header : 0);
    co_return base::VoidResult{};
  }
  auto& ss = std::get<SsUdpLink>(mon.datagram);
  static constexpr std::string_view kPrefix = "shadowsocks udp send err:";
  // The identity advances even when the packet then fails.
  shadowsocks::ss_udp_next_packet_identity(ss.session);
  base::Bytes packet;
  // Uses the packet number advanced just above, so a packet that fails from here on leaves its
  // number unused and the next one does not repeat it.
  auto encoded = shadowsocks::ss_encrypt_udp_packet(ss.session, target, ss.session.client_session_id,
                                                    ss.session.packet_id, *ss.session.identity_keys, payload, packet);
  if (!encoded) co_return std::unexpected(with_prefix(kPrefix, encoded.error()));
  auto sent = co_await ss.socket.send(packet);
  if (!sent) co_return std::unexpected(with_prefix(kPrefix, sent.error()));
  // Counts the payload as handed in, which keeps the cipher's overhead out of the counter.
  mon.counters->add_tx(payload.size());
  co_return base::VoidResult{};
}

base::Task<base::Result<DatagramReceived>> outbound_datagram_recv(MonSocket& mon, base::Bytes& buffer) {
  // Only an empty buffer is sized here. A buffer that already has a size is used as it is, and
  // that size bounds the datagram that can be received.
  if (buffer.empty()) buffer.assign(kDatagramBufferLen, 0);
  if (auto* link = std::get_if<Socks5UdpLink>(&mon.datagram)) {
    static constexpr std::string_view kPrefix = "socks5 udp recv  err:";
    if (!link->control) co_return std::unexpected(with_prefix(kPrefix, not_associated()));
    for (;;) {
      auto n = co_await link->socket.recv(buffer);
      if (!n) co_return std::unexpected(with_prefix(kPrefix, n.error()));
      // Parses only the bytes just received; the rest of the buffer may still hold parts of an
      // earlier datagram.
      auto header = socks::socks5_read_udp_header(base::ByteView(buffer).first(*n));
      if (!header) co_return std::unexpected(with_prefix(kPrefix, header.error()));
      // Fragments are not reassembled; a piece of one is no datagram.
      if (header->frag != 0) continue;
      std::size_t len = *n - header->header_len;
      // Moves the payload to the front, where the caller expects it: 110 bytes with a 10-byte
      // header leave 100 at offset 0. The two ranges overlap when the payload is longer than the
      // header, hence memmove and not memcpy.
      if (len > 0) std::memmove(buffer.data(), buffer.data() + header->header_len, len);
      mon.counters->add_rx(len);
      // The address comes from the datagram's header and names the peer behind the relay, not the
      // relay itself.
      co_return DatagramReceived{len, std::move(header->address)};
    }
  }
  auto& ss = std::get<SsUdpLink>(mon.datagram);
  static constexpr std::string_view kPrefix = "shadowsocks udp recv err:";
  for (;;) {
    auto n = co_await ss.socket.recv(buffer);
    if (!n) co_return std::unexpected(with_prefix(kPrefix, n.error()));
    auto decoded = shadowsocks::ss_decrypt_udp_packet(ss.session, buffer, *n);
    // A packet that cannot be decrypted ends this call with an error, unlike the ones skipped
    // below.
    if (!decoded) co_return base::fail_other(std::string(kPrefix) + decoded.error().display());
    // A replayed packet, or one for another of our sessions, is dropped
    // without ending the path: a copy on the wire must not cut the line.
    if (decoded->control && !shadowsocks::ss_udp_accept_control(ss.session, *decoded->control)) continue;
    // Counted after the acceptance check, so dropped packets add nothing to the received bytes.
    mon.counters->add_rx(decoded->payload_len);
    co_return DatagramReceived{decoded->payload_len, std::move(decoded->source)};
  }
}

}  // namespace zelmio::core::outbound
