#pragma once
// What a client remembers about a server between connections, and the
// in-memory store every configuration gets by default: per server name the
// key-exchange group it chose, one TLS 1.2 session and up to 8 TLS 1.3
// tickets. Servers are evicted first-in first-out by the time they were first
// stored; at most 31 servers are held after any insertion.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/secret.h"
#include "tls/crypto/plugins.h"
#include "tls/crypto/crypto.h"
#include "tls/server_name.h"

namespace zelmio::tls {

using SharedBytes = std::shared_ptr<const base::Bytes>;

// Shared by stored sessions of both versions. The verifier and resolver of
// the configuration that made the session are remembered without keeping
// them alive.
struct StoredSessionCommon {
  SharedBytes ticket;
  std::shared_ptr<const base::SecretBytes> secret;  // master secret or PSK
  std::vector<base::Bytes> server_cert_chain;
  UnixTime creation_time;
  std::uint32_t lifetime_secs = 0;
  std::weak_ptr<const ServerCertVerifier> verifier;
  std::weak_ptr<const ClientCertResolver> client_cert_resolver;

  // The same verifier and resolver objects as now in use (identity, not
  // contents).
  bool compatible_with(const std::shared_ptr<const ServerCertVerifier>& verifier,
                       const std::shared_ptr<const ClientCertResolver>& resolver) const;
  // A lifetime of 0 never expires; otherwise expired strictly after
  // creation + lifetime.
  bool expired_at(UnixTime now) const;
};

struct StoredTls12Session {
  const Tls12CipherSuite* suite = nullptr;
  base::Bytes session_id;
  bool extended_ms = false;
  StoredSessionCommon common;
};

struct StoredTls13Ticket {
  const Tls13CipherSuite* suite = nullptr;
  std::uint32_t age_add = 0;
  std::uint32_t max_early_data_size = 0;
  // The server's QUIC transport parameters, for a ticket a QUIC connection got.
  std::optional<base::Bytes> quic_params;
  StoredSessionCommon common;
};

bool session_compatible_config(const StoredSessionCommon& stored,
                               const std::shared_ptr<const ServerCertVerifier>& verifier,
                               const std::shared_ptr<const ClientCertResolver>& resolver);

class ClientSessionStore {
 public:
  virtual ~ClientSessionStore() = default;
  virtual std::string debug_text() const = 0;
  virtual void session_cache_set_kx_hint(ServerName name, NamedGroup group) = 0;
  virtual std::optional<NamedGroup> session_cache_kx_hint(const ServerName& name) const = 0;
  virtual void session_cache_set_tls12_session(ServerName name, StoredTls12Session session) = 0;
  virtual std::optional<StoredTls12Session> session_cache_tls12_session(const ServerName& name) const = 0;
  virtual void session_cache_remove_tls12_session(const ServerName& name) = 0;
  virtual void session_cache_insert_tls13_ticket(ServerName name, StoredTls13Ticket ticket) = 0;
  virtual std::optional<StoredTls13Ticket> session_cache_take_tls13_ticket(const ServerName& name) = 0;
};

class ClientSessionMemoryCache final : public ClientSessionStore {
 public:
  static constexpr std::size_t kMaxCachedServers = 32;
  static constexpr std::size_t kMaxTicketsPerServer = 8;

  ClientSessionMemoryCache();
  std::string debug_text() const override { return "ClientSessionMemoryCache"; }
  void session_cache_set_kx_hint(ServerName name, NamedGroup group) override;
  std::optional<NamedGroup> session_cache_kx_hint(const ServerName& name) const override;
  void session_cache_set_tls12_session(ServerName name, StoredTls12Session session) override;
  std::optional<StoredTls12Session> session_cache_tls12_session(const ServerName& name) const override;
  void session_cache_remove_tls12_session(const ServerName& name) override;
  // A ticket with lifetime 0 is not stored: it may not be used at all.
  void session_cache_insert_tls13_ticket(ServerName name, StoredTls13Ticket ticket) override;
  std::optional<StoredTls13Ticket> session_cache_take_tls13_ticket(const ServerName& name) override;

  std::size_t server_count() const;

 private:
  struct Entry {
    std::optional<NamedGroup> kx_hint;
    std::optional<StoredTls12Session> tls12;
    std::deque<StoredTls13Ticket> tickets;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const ServerName& name) const;
  };
  struct KeyEqual {
    bool operator()(const ServerName& a, const ServerName& b) const;
  };
  template <class Edit>
  void edit_or_insert(ServerName name, Edit&& edit);

  mutable std::mutex mutex_;
  std::unordered_map<ServerName, Entry, KeyHash, KeyEqual> servers_;
  std::deque<ServerName> order_;
};

}  // namespace zelmio::tls
