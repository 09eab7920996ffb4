#pragma once
// Where the encrypted DNS transports plug into the resolvers: an upstream of
// transport Tls (DNS over TLS) or Https (DNS over HTTPS) is exchanged
// through an EncryptedTransport; the resolver builds the query, checks the
// reply's ID and question, caches and orders upstreams the same way as for
// plain ones.
//
// make_encrypted_transport gives each resolver a transport of its own that
// keeps its connections to every encrypted upstream for the resolver's life
// (EncryptedUpstreamPool, encrypted_transport.h): connections are made with
// the resolver's connect options (bound to the physical interface), each
// connect within the resolver's connect limit, and trust the built-in
// anchors and `dns_extra_roots` (encrypted_dns_tls_config) unless the
// caller names another TLS configuration.

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/dns/resolver.h"
#include "core/relay/connect_opts.h"

namespace zelmio::tls {
struct ClientConfig;
}

namespace zelmio::core::dns {

class EncryptedTransport {
 public:
  virtual ~EncryptedTransport() = default;
  // One DNS query (wire form) to upstream, its reply's bytes back. Opens
  // its connections with opts; the caller bounds the wait.
  virtual base::Task<base::Result<base::Bytes>> exchange(const DnsUpstream& upstream, base::ByteView query,
                                                         const relay::ConnectOpts& opts) const = 0;
};

// A new transport with connection pools of its own; tls null: the engine's
// configuration for encrypted upstreams.
std::shared_ptr<const EncryptedTransport> make_encrypted_transport(std::shared_ptr<const tls::ClientConfig> tls = {});

}  // namespace zelmio::core::dns
