/*
 * Builds client configurations in stages and holds what they share. A builder checks the provider
 * and yields NeedsVerifier, a verifier turns that into NeedsClientAuth, and the choice of client
 * certificate gives the finished ClientConfig; each stage is moved into the next. The process-wide
 * default provider sits behind one mutex and serves builders that are given none. Lookups for
 * suites and groups follow the provider's order, and the compression cache at the end keeps
 * recently used certificate chains in compressed form.
 */
#include "tls/client/config.h"

#include <algorithm>
#include <mutex>

namespace zelmio::tls {

// Prints the number of certificates and whether an OCSP response exists, not their bytes. Two
// certificates without a key give "CertifiedKey { cert: [2 certificates], key: None, ocsp: None
// }".
std::string CertifiedKey::debug_text() const {
  return "CertifiedKey { cert: [" + std::to_string(cert.size()) + " certificates], key: " +
         (key ? key->debug_text() : std::string("None")) + ", ocsp: " + (ocsp ? "Some(..)" : "None") + " }";
}

// The switch alone is not enough: the provider must also have a suite of that version. With tls13
// enabled but only TLS 1.2 suites the answer is false, and the connection starts no key share.
bool ClientConfig::supports_version(ProtocolVersion version) const {
  bool enabled = version == ProtocolVersion::Tls13 ? enabled_versions.tls13 : enabled_versions.tls12;
  if (!enabled) return false;
  return std::any_of(crypto_provider->cipher_suites.begin(), crypto_provider->cipher_suites.end(),
                     [version](const SupportedCipherSuite& s) { return s.version() == version; });
}

namespace {

std::mutex& default_mutex() {
  static std::mutex m;
  return m;
}
// Hold default_mutex() for as long as the returned reference is used. Being a local static, the
// slot is created on first use, whatever the order in which other globals are set up.
std::shared_ptr<const CryptoProvider>& default_slot() {
  static std::shared_ptr<const CryptoProvider> slot;
  return slot;
}

TlsVoid check_provider(const CryptoProvider& p) {
  if (p.cipher_suites.empty()) return tls_fail(TlsError::general("no usable cipher suites configured"));
  if (p.kx_groups.empty()) return tls_fail(TlsError::general("no kx groups configured"));
  std::vector<KeyExchangeAlgorithm> kinds;
  for (const auto& g : p.kx_groups) {
    auto kind = key_exchange_kind(g->name());
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    // Two different kinds are taken as the full set. If a third kind were added, this number would
    // have to grow, or suites needing it could be refused although a group exists.
    if (kinds.size() == 2) break;
  }
  for (const auto& s : p.cipher_suites) {
    const auto* tls12 = s.tls12();
    // TLS 1.3 suites give a null here and are skipped, because they are not tied to a kind of key
    // exchange.
    if (!tls12 || std::find(kinds.begin(), kinds.end(), tls12->kx) != kinds.end()) continue;
    std::string kind = debug_name(tls12->kx);
    return tls_fail(TlsError::general("Ciphersuite " + debug_name(tls12->suite) + " requires " + kind +
                                      " key exchange, but no " + kind +
                                      "-compatible key exchange groups were present in `CryptoProvider`'s "
                                      "`kx_groups` field"));
  }
  return {};
}

}  // namespace

// The first provider wins. Null means success; if one is already installed, the caller gets its
// own provider back. Installing null leaves the slot empty, so a later call can still succeed.
std::shared_ptr<const CryptoProvider> install_default_provider(std::shared_ptr<const CryptoProvider> provider) {
  std::lock_guard lock(default_mutex());
  if (default_slot()) return provider;
  default_slot() = std::move(provider);
  return nullptr;
}

std::shared_ptr<const CryptoProvider> process_default_provider() {
  std::lock_guard lock(default_mutex());
  return default_slot();
}

TlsResult<NeedsVerifier> client_config_builder_with_provider(std::shared_ptr<const CryptoProvider> provider,
                                                             std::shared_ptr<const TimeSource> time_source) {
  if (!provider) {
    return tls_fail(TlsError::general(
        "no process-level CryptoProvider available -- install one before building a configuration"));
  }
  auto checked = check_provider(*provider);
  if (!checked) return tls_fail(checked.error());
  if (!time_source) time_source = std::make_shared<DefaultTimeProvider>();
  return NeedsVerifier{EnabledVersions{}, std::move(provider), std::move(time_source)};
}

TlsResult<NeedsVerifier> client_config_builder() {
  // If nothing is installed this passes null, which comes back as an error.
  return client_config_builder_with_provider(process_default_provider());
}

NeedsClientAuth with_root_store(NeedsVerifier stage, RootCertStore roots) {
  // The algorithms are read from the provider here, while stage still owns it; the next statement
  // moves stage away.
  auto verifier = std::make_shared<WebPkiServerVerifier>(
      std::make_shared<const RootCertStore>(std::move(roots)), RevocationCheckDepth::Chain, UnknownStatusPolicy::Allow,
      ExpirationPolicy::Ignore, stage.crypto_provider->signature_verification_algorithms);
  return with_custom_verifier(std::move(stage), std::move(verifier));
}

NeedsClientAuth with_custom_verifier(NeedsVerifier stage, std::shared_ptr<const ServerCertVerifier> verifier) {
  return NeedsClientAuth{stage.enabled_versions, std::move(stage.crypto_provider), std::move(stage.time_source),
                         std::move(verifier)};
}

// Each call creates its own session store and compression cache, so separately built
// configurations share neither sessions nor compressed chains.
ClientConfig with_client_cert_resolver(NeedsClientAuth stage, std::shared_ptr<const ClientCertResolver> resolver) {
  ClientConfig c;
  c.resumption.session_store = std::make_shared<ClientSessionMemoryCache>();
  c.key_log = std::make_shared<NoKeyLog>();
  c.compression_cache = std::make_shared<CertCompressionCache>();
  c.client_cert_resolver = std::move(resolver);
  c.enabled_versions = stage.enabled_versions;
  c.crypto_provider = std::move(stage.crypto_provider);
  c.time_source = std::move(stage.time_source);
  c.server_verifier = std::move(stage.server_verifier);
  return c;
}

ClientConfig with_no_client_auth(NeedsClientAuth stage) {
  return with_client_cert_resolver(std::move(stage), std::make_shared<FailResolveClientCert>());
}

TlsResult<ClientConfig> with_client_cert(NeedsClientAuth stage, std::vector<base::Bytes> cert_chain,
                                         PrivateKeyDocument key_document) {
  auto key = stage.crypto_provider->key_provider->load_private_key(std::move(key_document));
  if (!key) return tls_fail(key.error());
  // The key is compared with the certificate only if it can give its public key. Otherwise the
  // pair is taken as it is, and an empty chain is not refused here.
  if (auto key_spki = (*key)->public_key()) {
    // Must come before front(), which is undefined on an empty vector. The first certificate has
    // to be the one that belongs to the key.
    if (cert_chain.empty()) return tls_fail(TlsError::Kind::NoCertificatesPresented);
    auto cert_spki = end_entity_spki(cert_chain.front());
    if (!cert_spki) return tls_fail(cert_spki.error());
    if (*cert_spki != *key_spki) return tls_fail(TlsError::inconsistent_keys(KeyInconsistency::KeyMismatch));
  }
  auto certified = std::make_shared<CertifiedKey>();
  certified->cert = std::move(cert_chain);
  certified->key = std::move(*key);
  return with_client_cert_resolver(std::move(stage), std::make_shared<SingleCertAndKey>(std::move(certified)));
}

std::optional<SupportedCipherSuite> find_cipher_suite(const ClientConfig& config, CipherSuite suite) {
  for (const auto& s : config.crypto_provider->cipher_suites) {
    if (s.suite() == suite) return s;
  }
  return std::nullopt;
}

std::shared_ptr<const SupportedKxGroup> find_kx_group(const ClientConfig& config, NamedGroup group,
                                                      ProtocolVersion version) {
  for (const auto& g : config.crypto_provider->kx_groups) {
    if (g->usable_for_version(version) && g->name() == group) return g;
  }
  return nullptr;
}

std::shared_ptr<const CertCompressionCache::Entry> CertCompressionCache::compression_for(
    const CertCompressor& compressor, base::ByteView body, bool one_off) {
  // Gives null if the compressor fails. The entry copies the body, because the view does not own
  // its bytes and the entry may outlive them.
  auto make = [&](CertCompressor::Level level) -> std::shared_ptr<const Entry> {
    auto compressed = compressor.compress(body, level);
    if (!compressed) return nullptr;
    return std::make_shared<const Entry>(
        Entry{compressor.algorithm(), base::Bytes(body.begin(), body.end()), std::move(*compressed)});
  };
  if (!enabled_ || one_off) return make(CertCompressor::Level::Interactive);
  {
    // The lock covers the search but not the compression below, so a slow compression does not
    // hold up other threads. The price is that two threads missing on the same body both compress
    // it.
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = **it;
      // Passing both ends makes std::equal compare lengths too, so a chain that is a prefix of
      // another does not match.
      if (e.algorithm == compressor.algorithm() && std::equal(e.original.begin(), e.original.end(), body.begin(),
                                                              body.end())) {
        // The pointer is copied before erase invalidates the iterator. Putting it at the back
        // marks it as newest, since eviction takes from the front.
        auto hit = *it;
        entries_.erase(it);
        entries_.push_back(hit);
        return hit;
      }
    }
  }
  auto made = make(CertCompressor::Level::Amortized);
  if (!made) return nullptr;
  // The entries may have changed since the search, so room is made under this second lock. With a
  // capacity of four and four entries, the oldest goes and the new one becomes the fourth. Callers
  // still holding an evicted entry keep it alive through their shared pointer.
  std::lock_guard lock(mutex_);
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(made);
  return made;
}

std::size_t CertCompressionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zelmio::tls
