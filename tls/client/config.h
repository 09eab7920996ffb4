#pragma once
// The client configuration every TLS connection is made from, the
// process-default provider, and the builder that assembles a configuration
// in two stages (verifier, then client authentication). Failures come back
// as TlsError values; nothing here ends the process.
//
//   auto cfg = client_config_builder();                  // NeedsVerifier
//   auto cfg2 = with_root_store(std::move(*cfg), roots); // NeedsClientAuth
//   std::shared_ptr<const ClientConfig> c = with_no_client_auth(std::move(cfg2));

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tls/crypto/cert_compression.h"
#include "tls/crypto/plugins.h"
#include "tls/client/ech.h"
#include "tls/client/session_cache.h"
#include "tls/crypto/crypto.h"
#include "tls/webpki/verifier.h"

namespace zelmio::tls {

struct Resumption {
  std::shared_ptr<ClientSessionStore> session_store;
  // 2: session ids and tickets; only then are TLS 1.2 tickets asked for.
  std::uint8_t tls12_resumption_mode = 2;
};

struct EnabledVersions {
  bool tls12 = true;
  bool tls13 = true;
};

// Compressed forms of our own certificate chain, kept across connections
// of one configuration, least recently used evicted first. Shared between
// threads: the lock is held only to search, move and append, never while
// compressing; entries are immutable, so a connection keeps using one after
// it was evicted.
class CertCompressionCache {
 public:
  struct Entry {
    CertificateCompressionAlgorithm algorithm{};
    base::Bytes original;
    base::Bytes compressed;
  };
  explicit CertCompressionCache(bool enabled = true, std::size_t capacity = 4)
      : enabled_(enabled && capacity > 0), capacity_(capacity) {}
  // The compressed form of `body`. A one-off (disabled cache, or a body
  // answering a request with a context) is made at the interactive level
  // and not stored. Absent when the compressor fails.
  std::shared_ptr<const Entry> compression_for(const CertCompressor& compressor, base::ByteView body,
                                               bool one_off);
  std::size_t size() const;

 private:
  bool enabled_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const Entry>> entries_;
};

struct ClientConfig {
  std::vector<base::Bytes> alpn_list;
  Resumption resumption;
  std::optional<std::size_t> max_fragment_size;
  std::shared_ptr<const ClientCertResolver> client_cert_resolver;
  EnabledVersions enabled_versions;
  bool send_sni = true;
  std::shared_ptr<const KeyLog> key_log;
  bool allow_secret_extraction = false;
  bool allow_early_data = false;
  bool require_extended_master_secret = false;
  std::shared_ptr<const TimeSource> time_source;
  std::shared_ptr<const CryptoProvider> crypto_provider;
  std::shared_ptr<const ServerCertVerifier> server_verifier;
  std::vector<std::shared_ptr<const CertDecompressor>> certificate_decompressors;
  std::vector<std::shared_ptr<const CertCompressor>> certificate_compressors;
  std::shared_ptr<CertCompressionCache> compression_cache;
  // Encrypted ClientHello: absent (never offered), GREASE, or enabled with
  // one configuration. No builder step sets it.
  std::optional<EchMode> ech_setting;

  // TLS 1.3 (1.2) is usable when enabled and the provider has such a suite.
  bool supports_version(ProtocolVersion version) const;
};

// Stores the provider as the process default unless one is set already; then
// the given provider comes back and the first one stays.
std::shared_ptr<const CryptoProvider> install_default_provider(std::shared_ptr<const CryptoProvider> provider);
std::shared_ptr<const CryptoProvider> process_default_provider();

struct NeedsVerifier {
  EnabledVersions enabled_versions;
  std::shared_ptr<const CryptoProvider> crypto_provider;
  std::shared_ptr<const TimeSource> time_source;
};

struct NeedsClientAuth {
  EnabledVersions enabled_versions;
  std::shared_ptr<const CryptoProvider> crypto_provider;
  std::shared_ptr<const TimeSource> time_source;
  std::shared_ptr<const ServerCertVerifier> server_verifier;
};

// With the process default provider; fails when none is installed or the
// provider cannot make a working configuration.
[[nodiscard]] TlsResult<NeedsVerifier> client_config_builder();
// The same checks against a given provider.
[[nodiscard]] TlsResult<NeedsVerifier> client_config_builder_with_provider(std::shared_ptr<const CryptoProvider> provider,
                                                             std::shared_ptr<const TimeSource> time_source = nullptr);

NeedsClientAuth with_root_store(NeedsVerifier stage, RootCertStore roots);
NeedsClientAuth with_custom_verifier(NeedsVerifier stage, std::shared_ptr<const ServerCertVerifier> verifier);
ClientConfig with_client_cert_resolver(NeedsClientAuth stage, std::shared_ptr<const ClientCertResolver> resolver);
ClientConfig with_no_client_auth(NeedsClientAuth stage);
// Loads the key, checks that it belongs to the end-entity certificate, and
// offers the pair to every server that asks.
[[nodiscard]] TlsResult<ClientConfig> with_client_cert(NeedsClientAuth stage, std::vector<base::Bytes> cert_chain,
                                         PrivateKeyDocument key);

std::optional<SupportedCipherSuite> find_cipher_suite(const ClientConfig& config, CipherSuite suite);
std::shared_ptr<const SupportedKxGroup> find_kx_group(const ClientConfig& config, NamedGroup group,
                                                      ProtocolVersion version);

}  // namespace zelmio::tls
