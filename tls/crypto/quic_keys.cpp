/*
 * Implements QUIC packet and header protection on libcrypto for AES-128-GCM, AES-256-GCM and
 * ChaCha20-Poly1305. A builder hands its cipher and the caller's key bytes to a new key object,
 * then wipes those bytes. Packet keys derive a nonce per packet and seal or open in place; header
 * keys turn a ciphertext sample into a mask and XOR it over the first byte and the packet number.
 * Each key object reuses its cipher contexts under its own mutex, which is what lets const calls
 * run from several threads.
 */
#include "tls/crypto/quic_keys.h"

#include <cstdlib>
#include <mutex>

namespace zelmio::tls::crypto {

namespace {

using evp::AeadCipher;

constexpr std::size_t kMaxPacketNumberLen = 4;
constexpr std::size_t kMaskLen = 5;

// RFC 9001 section 5.3, with the path id in the IV's first four bytes.
std::array<std::uint8_t, kIvLen> packet_nonce(const Iv& iv, std::uint32_t path_id, std::uint64_t packet_number) {
  auto nonce = nonce_for(iv.bytes, packet_number);
  // The path id is XORed in big-endian order: 0x01020304 changes byte 0 by 0x01 and byte 3 by
  // 0x04. Path 0 changes nothing, so the calls without a path can forward to the path versions
  // with 0.
  for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<std::uint8_t>(path_id >> (8 * (3 - i)));
  return nonce;
}

class EvpQuicPacketKey final : public QuicPacketKey {
 public:
  EvpQuicPacketKey(AeadCipher cipher, base::ByteView key, const Iv& iv, std::uint64_t confidentiality,
                   std::uint64_t integrity)
      : sealer_(cipher, key, true), opener_(cipher, key, false), iv_(iv), confidentiality_(confidentiality),
        integrity_(integrity) {}

  TlsResult<QuicTag> seal_packet(std::uint64_t packet_number, base::ByteView header,
                                 std::span<std::uint8_t> payload) const override {
    return seal_packet_on_path(0, packet_number, header, payload);
  }

  TlsResult<QuicTag> seal_packet_on_path(std::uint32_t path_id, std::uint64_t packet_number, base::ByteView header,
                                         std::span<std::uint8_t> payload) const override {
    auto nonce = packet_nonce(iv_, path_id, packet_number);
    QuicTag tag{};
    // The nonce is computed before locking because iv_ never changes; only the shared cipher
    // context needs the mutex.
    std::lock_guard lock(mutex_);
    if (!sealer_.seal(nonce, header, payload, tag)) return tls_fail(TlsError::Kind::EncryptError);
    return tag;
  }

  TlsResult<std::span<std::uint8_t>> open_packet(std::uint64_t packet_number, base::ByteView header,
                                                 std::span<std::uint8_t> payload_and_tag) const override {
    return open_packet_on_path(0, packet_number, header, payload_and_tag);
  }

  TlsResult<std::span<std::uint8_t>> open_packet_on_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                         base::ByteView header,
                                                         std::span<std::uint8_t> payload_and_tag) const override {
    // Without this check the subtraction below would wrap for inputs under 16 bytes. Exactly 16
    // bytes is allowed and means an empty plaintext.
    if (payload_and_tag.size() < kQuicTagLen) return tls_fail(TlsError::Kind::DecryptError);
    auto plain = payload_and_tag.first(payload_and_tag.size() - kQuicTagLen);
    auto tag = payload_and_tag.last(kQuicTagLen);
    auto nonce = packet_nonce(iv_, path_id, packet_number);
    std::lock_guard lock(mutex_);
    if (!opener_.open(nonce, header, plain, tag)) return tls_fail(TlsError::Kind::DecryptError);
    // The result is a view into the caller's buffer, so it lives only as long as that buffer.
    return plain;
  }

  std::size_t tag_length() const override { return kQuicTagLen; }
  std::uint64_t confidentiality_limit() const override { return confidentiality_; }
  std::uint64_t integrity_limit() const override { return integrity_; }

 private:
  // One context per direction, reused under the lock: no allocation per packet.
  mutable std::mutex mutex_;
  mutable evp::AeadContext sealer_;
  mutable evp::AeadContext opener_;
  Iv iv_;
  std::uint64_t confidentiality_;
  std::uint64_t integrity_;
};

// The ciphers are fetched once, on the first call, and kept for the life of the process; C++ makes
// that initialisation thread-safe. They are the bare ciphers, not the AEADs, since a mask needs
// only raw cipher output.
const EVP_CIPHER* header_cipher(AeadCipher cipher) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  switch (cipher) {
    case AeadCipher::Aes128Gcm: return aes128;
    case AeadCipher::Aes256Gcm: return aes256;
    case AeadCipher::Chacha20Poly1305: return chacha;
  }
  std::abort();
}

class EvpQuicHeaderKey final : public QuicHeaderProtectionKey {
 public:
  EvpQuicHeaderKey(AeadCipher cipher, base::ByteView key)
      : chacha_(cipher == AeadCipher::Chacha20Poly1305), ctx_(EVP_CIPHER_CTX_new()) {
    if (key.size() != evp::aead_key_len(cipher) || !ctx_) std::abort();
    // The key is set once here and no IV is given: ECB takes none, and make_mask supplies one per
    // sample for ChaCha20.
    if (EVP_EncryptInit_ex(ctx_.get(), header_cipher(cipher), nullptr, key.data(), nullptr) != 1) std::abort();
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }

  TlsVoid protect_header(base::ByteView sample, std::uint8_t& first,
                         std::span<std::uint8_t> packet_number) const override {
    return apply(sample, first, packet_number, true);
  }
  TlsVoid unprotect_header(base::ByteView sample, std::uint8_t& first,
                           std::span<std::uint8_t> packet_number) const override {
    return apply(sample, first, packet_number, false);
  }
  std::size_t sample_length() const override { return kQuicSampleLen; }

 private:
  // Serves both directions, since XOR undoes itself. All checks and the mask come before the first
  // write, so a failure leaves the header untouched.
  TlsVoid apply(base::ByteView sample, std::uint8_t& first, std::span<std::uint8_t> packet_number,
                bool protecting) const {
    if (sample.size() != kQuicSampleLen) return tls_fail(TlsError::general("sample of invalid length"));
    if (packet_number.size() > kMaxPacketNumberLen) return tls_fail(TlsError::general("packet number too long"));
    auto mask = make_mask(sample);
    if (!mask) return tls_fail(TlsError::general("header protection failed"));
    bool long_header = (first & 0x80) != 0;
    // A long header has its low four bits masked and a short one its low five. Bit 0x80 is never
    // masked, so the header form reads the same before and after protection.
    std::uint8_t first_mask = (*mask)[0] & (long_header ? 0x0f : 0x1f);
    // The length bits are read from the unprotected value either way.
    std::uint8_t plain_first = protecting ? first : static_cast<std::uint8_t>(first ^ first_mask);
    // The length field stores one less than the byte count. For example, a received 0x42 with mask
    // bit 0x01 is really 0x43, so four bytes are unmasked, where the protected value would have
    // suggested three.
    std::size_t pn_len = (plain_first & 0x03) + 1;
    first ^= first_mask;
    for (std::size_t i = 0; i < pn_len && i < packet_number.size(); ++i) packet_number[i] ^= (*mask)[1 + i];
    return {};
  }

  // AES encrypts the sample as one block. ChaCha20 encrypts five zero bytes, which exposes five
  // bytes of keystream and leaves the rest of the array zero; apply reads no further than index 4.
  std::optional<std::array<std::uint8_t, kQuicSampleLen>> make_mask(base::ByteView sample) const {
    std::array<std::uint8_t, kQuicSampleLen> out{};
    int len = 0;
    std::lock_guard lock(mutex_);
    bool ok;
    if (chacha_) {
      // The sample is the IV as ChaCha20 takes it: a little-endian block
      // counter, then the 12-byte nonce.
      static const std::array<std::uint8_t, kMaskLen> zeros{};
      // Null cipher and key arguments keep what the constructor set and replace only the IV. The
      // lock must cover both calls, or another thread's sample could slip in between.
      ok = EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, sample.data()) == 1 &&
           EVP_EncryptUpdate(ctx_.get(), out.data(), &len, zeros.data(), static_cast<int>(zeros.size())) == 1;
    } else {
      ok = EVP_EncryptUpdate(ctx_.get(), out.data(), &len, sample.data(), static_cast<int>(sample.size())) == 1;
    }
    if (!ok) {
      evp::clear_errors();
      return std::nullopt;
    }
    return out;
  }

  bool chacha_;
  mutable std::mutex mutex_;
  evp::CipherCtx ctx_;
};

}  // namespace

std::uint64_t EvpQuicKeyBuilder::confidentiality_limit() const {
  return cipher_ == AeadCipher::Chacha20Poly1305 ? kUnlimited : std::uint64_t{1} << 23;
}

// The limits are only reported through the packet key, which counts nothing itself; the user of
// the key must keep the tallies.
std::uint64_t EvpQuicKeyBuilder::integrity_limit() const {
  return cipher_ == AeadCipher::Chacha20Poly1305 ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
}

std::unique_ptr<QuicPacketKey> EvpQuicKeyBuilder::make_packet_key(AeadKey& key, const Iv& iv) const {
  auto made = std::make_unique<EvpQuicPacketKey>(cipher_, key.view(), iv, confidentiality_limit(), integrity_limit());
  // The wipe must follow construction, because key.view() refers to the caller's bytes and the
  // contexts are keyed from them.
  key.wipe();
  return made;
}

std::unique_ptr<QuicHeaderProtectionKey> EvpQuicKeyBuilder::make_header_key(AeadKey& key) const {
  auto made = std::make_unique<EvpQuicHeaderKey>(cipher_, key.view());
  key.wipe();
  return made;
}

}  // namespace zelmio::tls::crypto
