#pragma once
// The encrypted DNS transports on their own: one query's wire bytes in, the
// reply's bytes out, over DNS over TLS (RFC 7858: a two-byte length before
// each message) or DNS over HTTPS (RFC 8484: a POST of
// application/dns-message to /dns-query, over HTTP/2 when the server
// chooses "h2" by ALPN, else HTTP/1.1). Connections are made through the
// connector the caller gives, so the resolver decides which interface and
// options the socket gets.
//
// dot_exchange and doh_exchange open a connection for one exchange and
// close it afterwards. An EncryptedUpstreamPool keeps the connections to
// one upstream for the next exchanges: a DoT or HTTP/1.1 connection carries
// one exchange at a time and waits idle (at most `max_idle` of them, each
// for `idle_limit`) for the next; an HTTP/2 connection carries every
// exchange at once until the server sends GOAWAY or closes it, or it stays
// unused for `idle_limit`. An exchange on a kept connection that fails
// before its answer (the server closed it meanwhile) is tried once more on
// a new connection; one on a new connection is not retried.
//
//   EncryptedDnsOptions o{.connect = my_connector};
//   auto reply = co_await dot_exchange({addr, "dns.example"}, query, o);
//   EncryptedUpstreamPool pool({addr, "dns.example"}, EncryptedProtocol::Https, o);
//   auto again = co_await pool.exchange(query);
//
// The TLS configuration (encrypted_dns_tls_config) trusts the built-in
// anchors and then the `dns_extra_roots` setting, and offers a client
// certificate only where `dns_client_key` and `dns_client_chain` are set.
//
// Failures: the connector's error, "connect timed out", "invalid dnsname"
// with the quoted name, the TLS error as the stream gives it (an untrusted
// chain, a name the certificate does not carry), and for the answer:
// "reply too long", "upstream answered status N", "upstream answered
// content type X" (DoH), a reply cut short (UnexpectedEof).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/common/stream.h"

namespace zelmio::tls {
struct ClientConfig;
}

namespace zelmio::core::dns {

// An encrypted upstream: its address and the name its certificate must carry.
struct EncryptedEndpoint {
  common::SocketAddr address;
  std::string tls_name;
};

inline constexpr std::string_view kDohPath = "/dns-query";
inline constexpr std::string_view kDnsMessageType = "application/dns-message";
// The largest DNS message there is.
inline constexpr std::size_t kMaxDnsMessage = 65535;

using DnsConnector = std::function<base::Task<base::Result<common::AnyStream>>(common::SocketAddr)>;

struct EncryptedDnsOptions {
  // How the TCP connection is made; none: a plain connect on the caller's executor.
  DnsConnector connect;
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(5);
  // None: encrypted_dns_tls_config().
  std::shared_ptr<const tls::ClientConfig> tls;
  // For a pool: how many idle connections it keeps, and for how long.
  std::size_t max_idle = 4;
  std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(10);
};

// Built on first use and kept for the process; a credential setting that
// cannot be used is the error.
[[nodiscard]] base::Result<std::shared_ptr<const tls::ClientConfig>> encrypted_dns_tls_config();

base::Task<base::Result<base::Bytes>> dot_exchange(EncryptedEndpoint endpoint, base::ByteView query,
                                                   EncryptedDnsOptions options);
base::Task<base::Result<base::Bytes>> doh_exchange(EncryptedEndpoint endpoint, base::ByteView query,
                                                   EncryptedDnsOptions options);

enum class EncryptedProtocol : std::uint8_t { Tls, Https };

// The kept connections to one upstream. Safe from many tasks; exchanges
// on it run side by side, each on a connection of its own (or a stream of
// the shared HTTP/2 connection).
class EncryptedUpstreamPool {
 public:
  EncryptedUpstreamPool(EncryptedEndpoint endpoint, EncryptedProtocol protocol, EncryptedDnsOptions options);
  ~EncryptedUpstreamPool();
  EncryptedUpstreamPool(const EncryptedUpstreamPool&) = delete;
  EncryptedUpstreamPool& operator=(const EncryptedUpstreamPool&) = delete;

  base::Task<base::Result<base::Bytes>> exchange(base::ByteView query);

  struct State;  // the kept connections; opaque

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelmio::core::dns
