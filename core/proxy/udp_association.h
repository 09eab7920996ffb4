#pragma once
// UDP associations: one task per client socket address that routes each of
// the client's datagrams on its own (DIRECT on sockets bound to the physical
// interface, one per address family; PROXY through the focused line's
// datagram path, opened on first need; REJECT dropped), and hands every
// reply to its owner's reply writer. The owner (the SOCKS5 UDP relay, later
// the TUN stack) keeps the tasks in a UdpAssociationMap: least recently
// used, with a lifetime, refreshed by the client's datagrams and by the
// keep-alive signals a task sends after it wrote replies.
//
// Owner and tasks meet only through channels: a bounded datagram channel
// per association (256; a full one drops the datagram, the owner never
// waits) and one keep-alive channel (64) back to the owner. Dropping an
// association aborts its task, which closes its sockets and its line path.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/lru_ttl.h"
#include "base/task.h"
#include "core/common/address.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::proxy {

inline constexpr std::size_t kUdpDatagramChannelCapacity = 256;
inline constexpr std::size_t kUdpKeepAliveChannelCapacity = 64;

struct UdpDatagram {
  UdpDatagram(common::Address t, std::shared_ptr<const base::Bytes> p) : target(std::move(t)), payload(std::move(p)) {}
  common::Address target;
  std::shared_ptr<const base::Bytes> payload;
};

// Writes one reply to the client: (client, the reply's source, payload).
// Called from the association tasks, several at once.
using UdpReplyWriter =
    std::function<base::Task<base::VoidResult>(common::SocketAddr, common::Address, base::ByteView)>;

struct UdpAssociation {
  base::AbortOnDrop<void> task;
  base::Sender<UdpDatagram> sender;
};

// What every association of one owner shares.
struct UdpAssociationShared {
  std::shared_ptr<const engine::AppContext> context;
  std::shared_ptr<engine::FocusOutboundSlot> focus;
  UdpReplyWriter reply;
  base::Executor executor;  // where association tasks run
};

class UdpAssociationMap {
 public:
  using Clock = std::chrono::steady_clock;

  // capacity nothing: unbounded. The map keeps one keep-alive sender itself,
  // so the channel stays open while the map lives.
  UdpAssociationMap(std::chrono::steady_clock::duration lifetime, std::optional<std::size_t> capacity,
                    UdpAssociationShared shared, base::Sender<common::SocketAddr> keep_alive);

  // Expired entries go first; a hit is refreshed.
  UdpAssociation* get(const common::SocketAddr& client);
  // Delivers one datagram to client's association, creating it when there
  // is none; a full or closed channel drops it with "udp relay channel full".
  [[nodiscard]] base::VoidResult send(const common::SocketAddr& client, common::Address target,
                        std::shared_ptr<const base::Bytes> payload);
  void keep_alive(const common::SocketAddr& client) { (void)get(client); }
  void cleanup() { map_.purge_expired(Clock::now()); }
  // Ends the associations of the clients pred accepts.
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    return map_.remove_if([&](const common::SocketAddr& k, UdpAssociation&) { return pred(k); });
  }
  std::size_t size() const { return map_.size(); }
  bool contains(const common::SocketAddr& client) const { return map_.peek(client) != nullptr; }

 private:
  base::LruTtlMap<common::SocketAddr, UdpAssociation> map_;
  UdpAssociationShared shared_;
  base::Sender<common::SocketAddr> keep_alive_;
};

// Queues one datagram without waiting.
[[nodiscard]] base::VoidResult udp_relay_channel_try_send(UdpAssociation& association, common::Address target,
                                            std::shared_ptr<const base::Bytes> payload);

// The task behind one association; ends when its channel closes.
base::Task<void> udp_association_task(common::SocketAddr client, base::Receiver<UdpDatagram> datagrams,
                                      UdpAssociationShared shared, base::Sender<common::SocketAddr> keep_alive);

}  // namespace zelmio::core::proxy
