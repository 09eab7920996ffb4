#pragma once
// The SOCKS5 UDP relay beside the SOCKS inbound's TCP server, on the same
// address. Clients send SOCKS5 UDP datagrams (RSV, FRAG, target address,
// payload); each is handed to the client's UDP association, which routes it
// and writes every reply back on the relay socket under a SOCKS5 UDP header
// naming the reply's source.
//
// Only clients that hold an open UDP ASSOCIATE control connection may use
// the relay: datagrams from any other source are dropped, and closing the
// control connection ends the associations it allowed. Malformed headers and
// fragments (FRAG not 0) are dropped without a reply.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/channel.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/context/inbounds.h"
#include "core/relay/udp.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::socks {

inline constexpr std::size_t kUdpAssociationCapacity = 512;

// The sources allowed to send to the relay: one grant per open UDP
// ASSOCIATE control connection, for the client's IP address and, when the
// request named one, its UDP port. Shared by the TCP server's client tasks
// (which add and drop grants) and the relay (which checks them).
class UdpClientGrants {
 public:
  // Drops its grant when released.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<UdpClientGrants> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Lease(Lease&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->revoke(id_);
    }

   private:
    std::shared_ptr<UdpClientGrants> owner_;
    std::uint64_t id_ = 0;
  };

  // port 0: any port of that address.
  static Lease grant(const std::shared_ptr<UdpClientGrants>& self, const boost::asio::ip::address& ip,
                     std::uint16_t port);
  bool allows(const common::SocketAddr& source) const;
  // Told (without waiting) whenever a grant goes.
  void set_revocation_signal(base::Sender<std::uint8_t> signal);

 private:
  struct Entry {
    std::uint64_t id;
    boost::asio::ip::address ip;
    std::uint16_t port;
  };
  void revoke(std::uint64_t id);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
  base::Sender<std::uint8_t> signal_;
};

struct UdpRelaySettings {
  explicit UdpRelaySettings(relay::UdpSocket s) : socket(std::move(s)) {}
  relay::UdpSocket socket;
  std::optional<std::size_t> capacity = kUdpAssociationCapacity;  // nothing: unbounded
  // Nothing: the engine's association lifetime (300 s).
  std::optional<std::chrono::steady_clock::duration> lifetime;
  // Nothing: every source is served (for owners without control connections).
  std::shared_ptr<UdpClientGrants> grants;
};

// Serves the relay socket until the inbound is stopped; never ends on its
// own (a failed receive pauses the loop).
base::Task<engine::InboundResult> socks5_udp_relay_run(UdpRelaySettings settings,
                                                       std::shared_ptr<const engine::AppContext> context,
                                                       std::shared_ptr<engine::FocusOutboundSlot> focus);

// The relay's reply writer: one SOCKS5 UDP datagram (an IPv4-mapped source
// written as IPv4) sent to the client without waiting.
[[nodiscard]] base::VoidResult socks5_send_udp_to_client(relay::UdpSocket& socket, const common::SocketAddr& client,
                                           const common::Address& source, base::ByteView payload);

}  // namespace zelmio::core::inbound::socks
