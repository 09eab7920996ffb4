#pragma once
// The engine's own resolvers: names in, the A and AAAA answers out, asked of
// the configured upstreams on sockets opened with the engine's connect
// options (bound to the physical interface, so that in TUN mode no look-up
// loops back into the adapter). The operating system's resolver and hosts
// file are never used.
//
// One look-up asks A and AAAA at once and joins the answers (A first); one
// family answering is enough. Each question goes to the upstreams in their
// order, two at a time, each exchange limited by the request time-out, and
// the round is tried twice. A negative answer (no such name, or no records)
// from an upstream that is trusted with them ends the question; from an
// untrusted one the other upstreams are asked. A plain upstream's answer
// that arrives truncated is asked again over TCP. Positive answers are
// cached (64 per resolver) for their smallest time-to-live.
//
// Encrypted upstreams (DNS over TLS, DNS over HTTPS) are exchanged through
// `EncryptedTransport` (encrypted.h), the one place those transports plug
// in; each resolver keeps its own connections to them for its life.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/dns/message.h"
#include "core/relay/connect_opts.h"

namespace zelmio::core::dns {

using IpAddress = boost::asio::ip::address;

enum class DnsTransport : std::uint8_t { Udp = 0, Tcp = 1, Tls = 2, Https = 3 };

struct DnsUpstream {
  common::SocketAddr address;
  DnsTransport transport = DnsTransport::Udp;
  std::optional<std::string> tls_name;
  bool trust_negative = true;
  bool operator==(const DnsUpstream&) const = default;
};

// The settings every resolver of the engine shares; tests scale the
// time-out.
struct ResolverSettings {
  std::size_t cache_size = 64;
  std::chrono::milliseconds request_timeout{5'000};
  int attempts = 2;
  std::size_t concurrent = 2;
  // Encrypted upstreams: the limit of one connect, and how long a kept
  // connection may wait unused before it is dropped.
  std::chrono::milliseconds encrypted_connect_limit{5'000};
  std::chrono::milliseconds encrypted_idle_limit{10'000};
};
const ResolverSettings& resolver_settings();
void set_resolver_settings(const ResolverSettings& s);

// What every resolver offers: the records of an address look-up (A and
// AAAA answers joined, CNAMEs included, in answer order), or the error text.
// A look-up that finds no address record fails. Safe from many tasks.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Task<std::expected<std::vector<Record>, std::string>> lookup(std::string name) const = 0;
};

// An unpredictable query ID (the system's random source), so that an
// off-path sender cannot guess which ID an answer must carry.
std::uint16_t random_query_id();

// The A and AAAA addresses of records, in order.
std::vector<IpAddress> addresses_of(const std::vector<Record>& records);

class EncryptedTransport;

// Upstream texts (a set: equal texts are one) into a resolver. Each text
// becomes at most one upstream: "dot://IP:PORT#name" / "dots://..." (TLS),
// "doh://..." / "dohs://..." (HTTPS; an IPv6 host in brackets), a plain IP
// (port 53), "IP:PORT" or "[IPv6]:PORT" (UDP), or one of the two alias words
// of the settings `dns_alias_plain` and `dns_alias_tls`. Anything else is
// skipped; a resolver without upstreams fails every look-up.
std::shared_ptr<const Resolver> parse_dns_upstreams(const std::set<std::string>& texts, relay::ConnectOpts opts);

// A resolver with one plain upstream: the setting `local_dns_direct`.
std::shared_ptr<const Resolver> build_resolver(relay::ConnectOpts opts);

// The upstream one text stands for, as parse_dns_upstreams reads it.
std::optional<DnsUpstream> parse_dns_upstream(std::string_view text);

// A resolver over given upstreams; `encrypted` serves the TLS and HTTPS ones.
std::shared_ptr<const Resolver> make_resolver(std::vector<DnsUpstream> upstreams, relay::ConnectOpts opts,
                                              std::shared_ptr<const EncryptedTransport> encrypted);

// The engine's look-ups, failing with I/O errors of kind Other:
// "[DNS] secure resolve call ,but not set secure resolve" (no secure
// resolver), "[DNS] secure resolve NAME failed,err:TEXT" and
// "[DNS] bare resolve NAME failed,err:TEXT". An IP literal is its own
// answer; a look-up without addresses fails.
base::Task<base::Result<std::vector<IpAddress>>> secure_resolve(const Resolver* secure, std::string name);
base::Task<base::Result<std::vector<IpAddress>>> bare_resolve(const Resolver& bare, std::string name);

// Line servers: the secure resolver, on any failure the bare one (whose
// error is then the result).
base::Task<base::Result<std::vector<IpAddress>>> resolve_line_server_name(const Resolver* secure,
                                                                         const Resolver& bare, std::string name);

}  // namespace zelmio::core::dns
