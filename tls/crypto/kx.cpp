/*
 * Turns a local ephemeral key and a peer's share into a key-exchange secret, for one algorithm or
 * for two joined. One side calls start(), sends the returned object's public key and later passes
 * the peer's answer to complete(); the other can use start_and_complete() to get its share and the
 * secret together. The hybrid classes do no cryptography themselves: they split the peer's share
 * by HybridLayout, run each half through the same interfaces, and join shares and secrets in one
 * common order. Errors return as TlsResult values, and an error in either half fails the whole
 * exchange.
 */
#include "tls/crypto/kx.h"

#include <array>

#include "tls/crypto/mlkem/mlkem768.h"

namespace zelmio::tls::crypto {

namespace {

// One error covers wrong length, wrong form and failed derivation alike, so the caller learns that
// a share was refused but not by which test.
std::unexpected<TlsError> invalid_key_share() { return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare)); }

// An empty curve_ is what marks X25519. The two kinds differ only in how the peer's bytes are
// checked and parsed; the derive step is common.
class EvpKeyExchange final : public ActiveKeyExchange {
 public:
  EvpKeyExchange(NamedGroup group, std::optional<evp::Curve> curve, evp::Pkey key, base::Bytes public_key)
      : group_(group), curve_(curve), key_(std::move(key)), public_key_(std::move(public_key)) {}

  TlsResult<KxSecret> complete(base::ByteView peer) override {
    evp::Pkey peer_key;
    if (!curve_) {
      // An X25519 public key is 32 raw bytes with no format prefix, so only its length is tested
      // before parsing. The curve branch tests the leading byte instead.
      if (peer.size() != 32) return invalid_key_share();
      peer_key = evp::x25519_public(peer);
    } else {
      if (!ecdh_public_key_form_ok(peer)) return invalid_key_share();
      peer_key = evp::ec_public(*curve_, peer);
    }
    if (!peer_key) return invalid_key_share();
    auto secret = evp::derive(key_.get(), peer_key.get());
    if (!secret) return invalid_key_share();
    return KxSecret(std::move(*secret));
  }
  // The view points into this object and must not outlive it.
  base::ByteView public_key() const override { return public_key_; }
  NamedGroup group() const override { return group_; }

 private:
  NamedGroup group_;
  std::optional<evp::Curve> curve_;
  evp::Pkey key_;
  base::Bytes public_key_;
};

class MlKemKeyExchange final : public ActiveKeyExchange {
 public:
  explicit MlKemKeyExchange(mlkem::KeyPair pair) : pair_(std::move(pair)) {}
  TlsResult<KxSecret> complete(base::ByteView ciphertext) override {
    // The fixed-size span built below does not check its length, so without this test a short
    // ciphertext would be read past its end.
    if (ciphertext.size() != mlkem::kCiphertextLen) return invalid_key_share();
    // decaps() has no failure result: an altered ciphertext of the right length still yields a
    // secret, just not the peer's. The mismatch shows only later, when the two sides' keys
    // disagree.
    auto secret = mlkem::decaps(pair_.dk, std::span<const std::uint8_t, mlkem::kCiphertextLen>(ciphertext.data(),
                                                                                                 mlkem::kCiphertextLen));
    KxSecret out(base::Bytes(secret.begin(), secret.end()));
    base::secure_zero(secret.data(), secret.size());
    return out;
  }
  base::ByteView public_key() const override { return pair_.ek; }
  NamedGroup group() const override { return NamedGroup::MLKEM768; }

 private:
  mlkem::KeyPair pair_;
};

class HybridKeyExchange final : public ActiveKeyExchange {
 public:
  HybridKeyExchange(std::unique_ptr<ActiveKeyExchange> classical, std::unique_ptr<ActiveKeyExchange> post_quantum,
                    NamedGroup name, HybridLayout layout)
      : classical_(std::move(classical)), post_quantum_(std::move(post_quantum)), name_(name), layout_(layout) {
    // The parameters have been moved from by now, so the shares are read through the members. With
    // kX25519MlKem768Layout this gives 1184 post-quantum bytes and then 32 classical ones, 1216 in
    // all.
    share_ = layout.post_quantum_first ? hybrid_concat_shares(post_quantum_->public_key(), classical_->public_key())
                                       : hybrid_concat_shares(classical_->public_key(), post_quantum_->public_key());
  }

  // Works once: each way out drops the post-quantum half, which a second call would need.
  TlsResult<KxSecret> complete(base::ByteView peer) override {
    if (peer.size() != layout_.classical_share_len + layout_.post_quantum_server_share_len) {
      release();
      return invalid_key_share();
    }
    std::size_t pq_len = layout_.post_quantum_server_share_len;
    // With kX25519MlKem768Layout the server's share is 1088 + 32 = 1120 bytes: pq takes bytes 0 to
    // 1087 and classical 1088 to 1119. The exact size test above keeps both slices in range.
    base::ByteView pq = layout_.post_quantum_first ? peer.first(pq_len) : peer.subspan(layout_.classical_share_len);
    base::ByteView classical =
        layout_.post_quantum_first ? peer.subspan(pq_len) : peer.first(layout_.classical_share_len);
    auto classical_secret = classical_->complete(classical);
    if (!classical_secret) {
      release();
      return tls_fail(classical_secret.error());
    }
    auto pq_secret = post_quantum_->complete(pq);
    if (!pq_secret) {
      release();
      return tls_fail(pq_secret.error());
    }
    // The secrets are joined in the order of the shares, because both peers must arrive at
    // identical bytes.
    base::Bytes joined = layout_.post_quantum_first
                             ? hybrid_concat_shares(pq_secret->secret_bytes(), classical_secret->secret_bytes())
                             : hybrid_concat_shares(classical_secret->secret_bytes(), pq_secret->secret_bytes());
    release();
    return KxSecret(std::move(joined));
  }
  // Exposes the classical key on its own, so that a peer which answers with the classical group
  // alone can be served by complete_hybrid_component() without a new key.
  std::optional<std::pair<NamedGroup, base::ByteView>> hybrid_component() const override {
    return std::make_pair(classical_->group(), classical_->public_key());
  }
  TlsResult<KxSecret> complete_hybrid_component(base::ByteView peer) override {
    auto secret = classical_->complete(peer);
    release();
    return secret;
  }
  base::ByteView public_key() const override { return share_; }
  NamedGroup group() const override { return name_; }

 private:
  // Both halves go as soon as the exchange is used.
  void release() {
    post_quantum_.reset();
    share_.clear();
  }
  std::unique_ptr<ActiveKeyExchange> classical_;
  std::unique_ptr<ActiveKeyExchange> post_quantum_;
  NamedGroup name_;
  HybridLayout layout_;
  base::Bytes share_;
};

}  // namespace

// The emptiness test comes first because key[0] must not be read from an empty view. 0x04 marks an
// uncompressed point, so a compressed one, starting 0x02 or 0x03, is refused.
bool ecdh_public_key_form_ok(base::ByteView key) { return !key.empty() && key[0] == 0x04; }

TlsResult<std::unique_ptr<ActiveKeyExchange>> X25519Group::start() const {
  std::array<std::uint8_t, 32> secret{};
  if (!random_->fill_random(secret)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  evp::Pkey key = evp::x25519_from_private(secret);
  // Wiped before the key is checked, so the failure path clears the scalar too.
  base::secure_zero(secret.data(), secret.size());
  if (!key) return tls_fail(TlsError::general("key generation failed"));
  auto pub = evp::raw_public_key(key.get());
  if (!pub) return tls_fail(TlsError::general("key generation failed"));
  return std::make_unique<EvpKeyExchange>(NamedGroup::X25519, std::nullopt, std::move(key), std::move(*pub));
}

TlsResult<std::unique_ptr<ActiveKeyExchange>> EcdhGroup::start() const {
  evp::Pkey key = evp::ec_generate(curve_);
  if (!key) return tls_fail(TlsError::general("key generation failed"));
  auto pub = evp::ec_public_point(key.get());
  // The share must have the full uncompressed length, for example 1 + 32 + 32 = 65 bytes on P-256.
  if (!pub || pub->size() != evp::uncompressed_point_len(curve_)) {
    return tls_fail(TlsError::general("key generation failed"));
  }
  return std::make_unique<EvpKeyExchange>(name_, curve_, std::move(key), std::move(*pub));
}

TlsResult<std::unique_ptr<ActiveKeyExchange>> MlKem768Group::start() const {
  std::array<std::uint8_t, 64> seed{};
  if (!random_->fill_random(seed)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  // The two halves must be independent: the first generates the key pair, the second is kept in
  // the private key and feeds the secret returned for a bad ciphertext.
  auto pair = mlkem::keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                     std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
  base::secure_zero(seed.data(), seed.size());
  return std::make_unique<MlKemKeyExchange>(std::move(pair));
}

TlsResult<CompletedKeyExchange> MlKem768Group::start_and_complete(base::ByteView peer) const {
  std::array<std::uint8_t, 32> m{};
  if (!random_->fill_random(m)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  auto enc = mlkem::encaps_internal(peer, m);
  base::secure_zero(m.data(), m.size());
  // The encapsulation is empty when the peer's key has the wrong length or a coefficient of q or
  // more, so the peer is blamed.
  if (!enc) return invalid_key_share();
  CompletedKeyExchange done;
  done.group = NamedGroup::MLKEM768;
  done.public_key.assign(enc->ciphertext.begin(), enc->ciphertext.end());
  done.secret = KxSecret(base::Bytes(enc->secret.begin(), enc->secret.end()));
  base::secure_zero(enc->secret.data(), enc->secret.size());
  return done;
}

std::string HybridLayout::debug_text() const {
  return "Layout { classical_share_len: " + std::to_string(classical_share_len) +
         ", post_quantum_client_share_len: " + std::to_string(post_quantum_client_share_len) +
         ", post_quantum_server_share_len: " + std::to_string(post_quantum_server_share_len) +
         ", post_quantum_first: " + (post_quantum_first ? "true" : "false") + " }";
}

std::string HybridGroup::debug_text() const {
  return "Hybrid { classical: " + classical_->debug_text() + ", post_quantum: " + post_quantum_->debug_text() +
         ", name: " + debug_name(name_) + ", layout: " + layout_.debug_text() + " }";
}

TlsResult<std::unique_ptr<ActiveKeyExchange>> HybridGroup::start() const {
  auto classical = classical_->start();
  if (!classical) return tls_fail(classical.error());
  auto pq = post_quantum_->start();
  if (!pq) return tls_fail(pq.error());
  return std::make_unique<HybridKeyExchange>(std::move(*classical), std::move(*pq), name_, layout_);
}

TlsResult<CompletedKeyExchange> HybridGroup::start_and_complete(base::ByteView peer) const {
  // The peer here is the client, so its share is 1184 + 32 = 1216 bytes in kX25519MlKem768Layout,
  // not the 1120 that complete() expects from a server.
  if (peer.size() != layout_.classical_share_len + layout_.post_quantum_client_share_len) return invalid_key_share();
  std::size_t pq_len = layout_.post_quantum_client_share_len;
  base::ByteView pq = layout_.post_quantum_first ? peer.first(pq_len) : peer.subspan(layout_.classical_share_len);
  base::ByteView classical = layout_.post_quantum_first ? peer.subspan(pq_len) : peer.first(layout_.classical_share_len);
  auto c = classical_->start_and_complete(classical);
  if (!c) return tls_fail(c.error());
  auto p = post_quantum_->start_and_complete(pq);
  if (!p) return tls_fail(p.error());
  CompletedKeyExchange done;
  done.group = name_;
  bool pq_first = layout_.post_quantum_first;
  done.public_key = pq_first ? hybrid_concat_shares(p->public_key, c->public_key)
                             : hybrid_concat_shares(c->public_key, p->public_key);
  done.secret = KxSecret(pq_first ? hybrid_concat_shares(p->secret.secret_bytes(), c->secret.secret_bytes())
                                  : hybrid_concat_shares(c->secret.secret_bytes(), p->secret.secret_bytes()));
  return done;
}

base::Bytes hybrid_concat_shares(base::ByteView a, base::ByteView b) {
  base::Bytes out;
  // Reserving the full size avoids a reallocation, which would leave a stale copy in freed memory
  // when the inputs are secrets.
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace zelmio::tls::crypto
