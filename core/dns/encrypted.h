#pragma once
// Where the encrypted DNS transports plug into the resolvers: an upstream of
// transport Tls (DNS over TLS) or Https (DNS over HTTPS) is exchanged
// through an EncryptedTransport; the resolver builds the query, checks the
// reply's ID and question, caches and orders upstreams the same way as for
// plain ones.
//
// This build has no encrypted transport yet: `default_encrypted_transport`
// answers every exchange with a clear error, so a configured DoT or DoH
// upstream fails its look-ups (and line servers fall through to the plain
// resolver) instead of being skipped silently.

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/dns/resolver.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::dns {

class EncryptedTransport {
 public:
  virtual ~EncryptedTransport() = default;
  // One DNS query (wire form) to upstream, its reply's bytes back. Opens
  // its connections with opts; the caller bounds the wait.
  virtual base::Task<base::Result<base::Bytes>> exchange(const DnsUpstream& upstream, base::ByteView query,
                                                         const relay::ConnectOpts& opts) const = 0;
};

// The transport parse_dns_upstreams gives its resolvers.
std::shared_ptr<const EncryptedTransport> default_encrypted_transport();

}  // namespace zelmio::core::dns
