/*
 * Routes a resolver's encrypted queries to one connection pool per upstream, creating the pool on
 * the first query. The mutex guards the list of pools and is released before the exchange starts,
 * so a slow upstream does not hold up queries to others.
 */
#include "core/dns/encrypted.h"

#include <map>
#include <mutex>

#include "core/common/stream.h"
#include "core/dns/encrypted_transport.h"
#include "core/relay/tcp.h"

namespace zelmio::core::dns {

namespace {

class PooledTransport final : public EncryptedTransport {
 public:
  explicit PooledTransport(std::shared_ptr<const tls::ClientConfig> tls) : tls_(std::move(tls)) {}

  base::Task<base::Result<base::Bytes>> exchange(const DnsUpstream& upstream, base::ByteView query,
                                                 const relay::ConnectOpts& opts) const override {
    auto pool = pool_for(upstream, opts);
    // The local shared_ptr keeps the pool alive while the exchange is suspended.
    co_return co_await pool->exchange(query);
  }

 private:
  using Key = std::pair<common::SocketAddr, std::pair<DnsTransport, std::string>>;

  std::shared_ptr<EncryptedUpstreamPool> pool_for(const DnsUpstream& upstream, const relay::ConnectOpts& opts) const {
    // The TLS name is part of the key, so one address reached under two names gets two pools and
    // never shares a connection. The connect options are not part of it: those of the first query
    // stay with the pool.
    Key key{upstream.address, {upstream.transport, upstream.tls_name.value_or("")}};
    std::lock_guard lock(mu_);
    for (auto& [k, pool] : pools_) {
      if (k == key) return pool;
    }
    EncryptedDnsOptions o;
    // Captures opts by value, because the pool calls this for new connections long after the
    // current query has ended.
    o.connect = [opts](common::SocketAddr to) -> base::Task<base::Result<common::AnyStream>> {
      auto socket = co_await relay::tcp_connect_with_opts(to, opts);
      if (!socket) co_return std::unexpected(socket.error());
      co_return common::AnyStream(common::TcpTransport(std::move(*socket)));
    };
    const auto& s = resolver_settings();
    o.connect_limit = s.encrypted_connect_limit;
    o.idle_limit = s.encrypted_idle_limit;
    o.tls = tls_;
    auto pool = std::make_shared<EncryptedUpstreamPool>(
        EncryptedEndpoint{upstream.address, upstream.tls_name.value_or("")},
        upstream.transport == DnsTransport::Https ? EncryptedProtocol::Https : EncryptedProtocol::Tls, std::move(o));
    pools_.emplace_back(std::move(key), pool);
    return pool;
  }

  std::shared_ptr<const tls::ClientConfig> tls_;
  mutable std::mutex mu_;
  // A resolver has a handful of upstreams: a list is enough.
  mutable std::vector<std::pair<Key, std::shared_ptr<EncryptedUpstreamPool>>> pools_;
};

}  // namespace

std::shared_ptr<const EncryptedTransport> make_encrypted_transport(std::shared_ptr<const tls::ClientConfig> tls) {
  return std::make_shared<const PooledTransport>(std::move(tls));
}

}  // namespace zelmio::core::dns
