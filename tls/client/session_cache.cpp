/*
 * Decides whether a stored session may still be used, and keeps sessions in a hash map from server
 * name to entry, beside a queue of names in order of first insertion. Writes that can create an
 * entry go through edit_or_insert, which keeps map and queue in step under the mutex. Reads return
 * copies, except that a TLS 1.3 ticket is moved out and so leaves the cache when taken. Lookups
 * and removals never create an entry.
 */
#include "tls/client/session_cache.h"

#include <cctype>
#include <functional>

namespace zelmio::tls {

bool StoredSessionCommon::compatible_with(const std::shared_ptr<const ServerCertVerifier>& v,
                                          const std::shared_ptr<const ClientCertResolver>& r) const {
  // Identity of the shared objects; a dead weak reference matches nothing.
  auto stored_v = verifier.lock();
  auto stored_r = client_cert_resolver.lock();
  // Both objects must still exist, so two null pointers do not count as a match.
  return stored_v && stored_r && stored_v == v && stored_r == r;
}

bool StoredSessionCommon::expired_at(UnixTime now) const {
  if (lifetime_secs == 0) return false;
  std::uint64_t end = creation_time.secs + lifetime_secs;
  // A sum that wraps is pinned to the largest value, so a huge lifetime does not look expired.
  // Without wrapping, creation 1000 and lifetime 300 give end 1300: still valid at 1300, expired
  // at 1301.
  if (end < creation_time.secs) end = ~std::uint64_t{0};
  return end < now.secs;
}

bool session_compatible_config(const StoredSessionCommon& stored,
                               const std::shared_ptr<const ServerCertVerifier>& verifier,
                               const std::shared_ptr<const ClientCertResolver>& resolver) {
  return stored.compatible_with(verifier, resolver);
}

namespace {

// Packs eight random bytes into the seed, first byte highest. If the random source fails, the
// fixed constant is used and the cache still works.
std::uint64_t random_seed() {
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  std::uint8_t bytes[8];
  if (base::fill_random(bytes)) {
    seed = 0;
    for (auto b : bytes) seed = (seed << 8) | b;
  }
  return seed;
}

}  // namespace

// Must agree with KeyEqual: names that differ only in case are equal, so they are folded before
// hashing. The first byte mixed in (0, 4 or 6) separates DNS names from the address families.
std::size_t ClientSessionMemoryCache::KeyHash::operator()(const ServerName& name) const {
  // FNV-1a over the folded name, keyed per cache.
  std::uint64_t h = 1469598103934665603ULL ^ seed;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  if (const auto* dns = std::get_if<DnsName>(&name.value)) {
    mix(0);
    for (char c : dns->text()) mix(static_cast<std::uint8_t>(std::tolower(static_cast<unsigned char>(c))));
  } else {
    const auto& ip = std::get<IpAddress>(name.value);
    mix(ip.is_v6 ? 6 : 4);
    for (std::size_t i = 0; i < (ip.is_v6 ? 16u : 4u); ++i) mix(ip.octets[i]);
  }
  return static_cast<std::size_t>(h);
}

// A DNS name never equals an address, even if its text spells one.
bool ClientSessionMemoryCache::KeyEqual::operator()(const ServerName& a, const ServerName& b) const {
  const auto* da = std::get_if<DnsName>(&a.value);
  const auto* db = std::get_if<DnsName>(&b.value);
  if (da && db) {
    const auto& x = da->text();
    const auto& y = db->text();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(x[i])) != std::tolower(static_cast<unsigned char>(y[i]))) {
        return false;
      }
    }
    return true;
  }
  if (da || db) return false;
  return std::get<IpAddress>(a.value) == std::get<IpAddress>(b.value);
}

ClientSessionMemoryCache::ClientSessionMemoryCache()
    : servers_(kMaxCachedServers, KeyHash{random_seed()}, KeyEqual{}) {}

// Editing a known server leaves its place in the queue alone, so eviction follows first insertion
// and not last use.
template <class Edit>
void ClientSessionMemoryCache::edit_or_insert(ServerName name, Edit&& edit) {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  if (it != servers_.end()) {
    edit(it->second);
    return;
  }
  order_.push_back(name);
  Entry entry;
  edit(entry);
  servers_.emplace(std::move(name), std::move(entry));
  // The 32nd distinct name is inserted first and then the oldest is dropped, leaving 31. Map and
  // queue must lose the same name, or their sizes drift apart.
  if (order_.size() == kMaxCachedServers) {
    servers_.erase(order_.front());
    order_.pop_front();
  }
}

void ClientSessionMemoryCache::session_cache_set_kx_hint(ServerName name, NamedGroup group) {
  edit_or_insert(std::move(name), [group](Entry& e) { e.kx_hint = group; });
}

std::optional<NamedGroup> ClientSessionMemoryCache::session_cache_kx_hint(const ServerName& name) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return it->second.kx_hint;
}

void ClientSessionMemoryCache::session_cache_set_tls12_session(ServerName name, StoredTls12Session session) {
  edit_or_insert(std::move(name), [&session](Entry& e) { e.tls12 = std::move(session); });
}

std::optional<StoredTls12Session> ClientSessionMemoryCache::session_cache_tls12_session(const ServerName& name) const {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return it->second.tls12;
}

// Clears only the session; the entry keeps its group hint, its tickets and its place in the queue.
void ClientSessionMemoryCache::session_cache_remove_tls12_session(const ServerName& name) {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  if (it != servers_.end()) it->second.tls12.reset();
}

void ClientSessionMemoryCache::session_cache_insert_tls13_ticket(ServerName name, StoredTls13Ticket ticket) {
  // Returns before edit_or_insert, so an unusable ticket neither creates an entry nor evicts
  // another server.
  if (ticket.common.lifetime_secs == 0) return;
  edit_or_insert(std::move(name), [&ticket](Entry& e) {
    // A ninth ticket pushes out the oldest of the eight.
    if (e.tickets.size() == kMaxTicketsPerServer) e.tickets.pop_front();
    e.tickets.push_back(std::move(ticket));
  });
}

// Takes the most recently stored ticket and removes it under the same lock, so two connections
// cannot get the same stored copy.
std::optional<StoredTls13Ticket> ClientSessionMemoryCache::session_cache_take_tls13_ticket(const ServerName& name) {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  if (it == servers_.end() || it->second.tickets.empty()) return std::nullopt;
  StoredTls13Ticket newest = std::move(it->second.tickets.back());
  it->second.tickets.pop_back();
  return newest;
}

std::size_t ClientSessionMemoryCache::server_count() const {
  std::lock_guard lock(mutex_);
  return servers_.size();
}

}  // namespace zelmio::tls
