#pragma once
// Key-exchange groups over libcrypto, shared by both providers: X25519
// (RFC 7748), ECDH on the NIST curves with uncompressed points (RFC 8422),
// our own ML-KEM-768, and the hybrid X25519MLKEM768 that joins the last two.
// Ephemeral X25519 and ML-KEM keys come from the provider's random source, so
// a failing source fails the start.

#include <memory>

#include "tls/crypto/crypto.h"
#include "tls/crypto/evp.h"

namespace zelmio::tls::crypto {

class X25519Group final : public SupportedKxGroup {
 public:
  explicit X25519Group(std::shared_ptr<const RandomSource> random) : random_(std::move(random)) {}
  std::string debug_text() const override { return "X25519"; }
  [[nodiscard]] TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override;
  NamedGroup name() const override { return NamedGroup::X25519; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion) const override { return true; }

 private:
  std::shared_ptr<const RandomSource> random_;
};

class EcdhGroup final : public SupportedKxGroup {
 public:
  EcdhGroup(NamedGroup name, evp::Curve curve) : name_(name), curve_(curve) {}
  std::string debug_text() const override { return debug_name(name_); }
  [[nodiscard]] TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override;
  NamedGroup name() const override { return name_; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion) const override { return true; }

 private:
  NamedGroup name_;
  evp::Curve curve_;
};

// The peer-key check of the NIST groups: a non-empty key starting 0x04.
bool ecdh_public_key_form_ok(base::ByteView key);

// ML-KEM-768 as the post-quantum half of the hybrid: the client's share is
// the encapsulation key, the server's the ciphertext.
class MlKem768Group final : public SupportedKxGroup {
 public:
  explicit MlKem768Group(std::shared_ptr<const RandomSource> random) : random_(std::move(random)) {}
  std::string debug_text() const override { return "MlKem768"; }
  [[nodiscard]] TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override;
  // The responder's encapsulation to a client's key.
  [[nodiscard]] TlsResult<CompletedKeyExchange> start_and_complete(base::ByteView peer_public_key) const override;
  NamedGroup name() const override { return NamedGroup::MLKEM768; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion version) const override { return version == ProtocolVersion::Tls13; }

 private:
  std::shared_ptr<const RandomSource> random_;
};

struct HybridLayout {
  std::size_t classical_share_len = 0;
  std::size_t post_quantum_client_share_len = 0;
  std::size_t post_quantum_server_share_len = 0;
  bool post_quantum_first = true;
  std::string debug_text() const;
};

// One key share that carries a post-quantum and a classical share, and a
// secret made of both results.
class HybridGroup final : public SupportedKxGroup {
 public:
  HybridGroup(std::shared_ptr<const SupportedKxGroup> classical, std::shared_ptr<const SupportedKxGroup> post_quantum,
              NamedGroup name, HybridLayout layout)
      : classical_(std::move(classical)), post_quantum_(std::move(post_quantum)), name_(name), layout_(layout) {}
  std::string debug_text() const override;
  [[nodiscard]] TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override;
  [[nodiscard]] TlsResult<CompletedKeyExchange> start_and_complete(base::ByteView peer_public_key) const override;
  NamedGroup name() const override { return name_; }
  bool fips() const override { return layout_.post_quantum_first ? post_quantum_->fips() : classical_->fips(); }
  bool usable_for_version(ProtocolVersion version) const override { return version == ProtocolVersion::Tls13; }
  const HybridLayout& layout() const { return layout_; }

 private:
  std::shared_ptr<const SupportedKxGroup> classical_;
  std::shared_ptr<const SupportedKxGroup> post_quantum_;
  NamedGroup name_;
  HybridLayout layout_;
};

inline constexpr HybridLayout kX25519MlKem768Layout{32, 1184, 1088, true};

// A new buffer holding a then b.
base::Bytes hybrid_concat_shares(base::ByteView a, base::ByteView b);

}  // namespace zelmio::tls::crypto
