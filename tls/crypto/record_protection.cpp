/*
 * Seals outgoing TLS records and opens incoming ones with an AEAD, for TLS 1.3 and TLS 1.2. The
 * EvpTls13Aead and EvpTls12Aead factories pass a key to an encrypter or decrypter, which loads it
 * into a library context and wipes the caller's copy, so one AeadKey serves one object. After that
 * the caller supplies the sequence number with each record, and it feeds the nonce, the additional
 * data or both. Encrypters build a new payload, while decrypters work in place and return a view
 * of the caller's buffer. No sequence number may be sealed twice under one key, since that would
 * repeat a nonce.
 */
#include "tls/crypto/record_protection.h"

#include <array>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zelmio::tls::crypto {

namespace {

constexpr std::size_t kTag = evp::kTagLen;
// The largest TLS 1.3 inner plaintext: a full fragment and its type byte.
constexpr std::size_t kMaxInnerPlaintext = kMaxFragmentLen + 1;

// The length is that of the ciphertext with its tag, big-endian. For 100 content bytes it is 100 +
// 1 + 16 = 117, so the result is 17 03 03 00 75.
std::array<std::uint8_t, 5> tls13_aad(std::size_t protected_len) {
  return {0x17, 0x03, 0x03, static_cast<std::uint8_t>(protected_len >> 8), static_cast<std::uint8_t>(protected_len)};
}

// Unlike the TLS 1.3 data, len here is the plaintext length, without the explicit nonce or the
// tag.
std::array<std::uint8_t, 13> tls12_aad(std::uint64_t seq, ContentType type, ProtocolVersion version,
                                       std::size_t len) {
  std::array<std::uint8_t, 13> aad{};
  // Big-endian: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0 and stores the
  // lowest.
  for (int i = 0; i < 8; ++i) aad[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  aad[8] = code_of(type);
  aad[9] = static_cast<std::uint8_t>(code_of(version) >> 8);
  aad[10] = static_cast<std::uint8_t>(code_of(version));
  aad[11] = static_cast<std::uint8_t>(len >> 8);
  aad[12] = static_cast<std::uint8_t>(len);
  return aad;
}

// Moves the key into the library and wipes the caller's copy.
evp::AeadContext take_key(evp::AeadCipher cipher, AeadKey& key, bool encrypt) {
  evp::AeadContext ctx(cipher, key.view(), encrypt);
  key.wipe();
  return ctx;
}

class Tls13Encrypter final : public RecordEncrypter {
 public:
  Tls13Encrypter(evp::AeadCipher cipher, AeadKey& key, const Iv& iv) : ctx_(take_key(cipher, key, true)), iv_(iv) {}

  TlsResult<OutboundRecord> encrypt_record(const PlainFragment& f, std::uint64_t seq) override {
    std::size_t n = f.payload.size();
    std::size_t total = n + 1 + kTag;
    RecordPayload payload = record_payload_with_capacity(total);
    record_payload_extend(payload, f.payload);
    // The type byte must be in place before seal, which encrypts the payload where it lies; the
    // tag is appended only afterwards so that it is not encrypted itself.
    payload.bytes.push_back(code_of(f.type));
    auto nonce = nonce_for(iv_.bytes, seq);
    auto aad = tls13_aad(total);
    std::array<std::uint8_t, kTag> tag{};
    if (!ctx_.seal(nonce, aad, payload.payload(), tag)) return tls_fail(TlsError::Kind::EncryptError);
    payload.bytes.insert(payload.bytes.end(), tag.begin(), tag.end());
    return OutboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::move(payload)};
  }
  std::size_t encrypted_length(std::size_t n) const override { return n + 1 + kTag; }

 private:
  evp::AeadContext ctx_;
  Iv iv_;
};

class Tls13Decrypter final : public RecordDecrypter {
 public:
  Tls13Decrypter(evp::AeadCipher cipher, AeadKey& key, const Iv& iv) : ctx_(take_key(cipher, key, false)), iv_(iv) {}

  TlsResult<PlainMessage> decrypt_record(InboundRecord r, std::uint64_t seq) override {
    if (r.payload.size() < kTag) return tls_fail(TlsError::Kind::DecryptError);
    auto nonce = nonce_for(iv_.bytes, seq);
    // The sender authenticated the length with the tag included, so this takes the whole payload
    // size and not n.
    auto aad = tls13_aad(r.payload.size());
    std::size_t n = r.payload.size() - kTag;
    auto text = r.payload.first(n);
    if (!ctx_.open(nonce, aad, text, r.payload.subspan(n))) return tls_fail(TlsError::Kind::DecryptError);
    // Checked after authentication, so a forged record reports DecryptError whatever its size. The
    // text is already decrypted at this point and is wiped before the refusal.
    if (n > kMaxInnerPlaintext) {
      base::secure_zero(text.data(), text.size());
      return tls_fail(TlsError::Kind::PeerSentOversizedRecord);
    }
    while (n > 0 && text[n - 1] == 0) --n;
    // The loop above drops zero padding from the end, which makes the last byte left the type. For
    // the inner bytes 68 69 17 00 00, n goes from 5 to 3, the type is 0x17 and the content is the
    // first two bytes. With n at 0 there was no type byte at all.
    if (n == 0) return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::IllegalTlsInnerPlaintext));
    auto type = static_cast<ContentType>(text[n - 1]);
    return PlainMessage{type, ProtocolVersion::Tls13, text.first(n - 1)};
  }

 private:
  evp::AeadContext ctx_;
  Iv iv_;
};

// TLS 1.2: AES-GCM carries an 8-byte explicit nonce in front of the
// ciphertext; ChaCha20-Poly1305 derives the whole nonce from the IV.
class Tls12Encrypter final : public RecordEncrypter {
 public:
  Tls12Encrypter(evp::AeadCipher cipher, AeadKey& key, const Iv& nonce_base, std::size_t explicit_len)
      : ctx_(take_key(cipher, key, true)), nonce_base_(nonce_base), explicit_len_(explicit_len) {}

  TlsResult<OutboundRecord> encrypt_record(const PlainFragment& f, std::uint64_t seq) override {
    std::size_t n = f.payload.size();
    auto nonce = nonce_for(nonce_base_.bytes, seq);
    RecordPayload payload = record_payload_with_capacity(explicit_len_ + n + kTag);
    // The tail of the nonce travels in clear so that the receiver can rebuild it: 8 bytes for
    // AES-GCM, an empty range for ChaCha20-Poly1305.
    payload.bytes.insert(payload.bytes.end(), nonce.end() - static_cast<std::ptrdiff_t>(explicit_len_), nonce.end());
    record_payload_extend(payload, f.payload);
    auto aad = tls12_aad(seq, f.type, f.version, n);
    std::array<std::uint8_t, kTag> tag{};
    // Sealing starts behind the explicit nonce, which has to stay readable.
    if (!ctx_.seal(nonce, aad, payload.payload().subspan(explicit_len_), tag)) {
      return tls_fail(TlsError::Kind::EncryptError);
    }
    payload.bytes.insert(payload.bytes.end(), tag.begin(), tag.end());
    return OutboundRecord{f.type, f.version, std::move(payload)};
  }
  std::size_t encrypted_length(std::size_t n) const override { return explicit_len_ + n + kTag; }

 private:
  evp::AeadContext ctx_;
  Iv nonce_base_;
  std::size_t explicit_len_;
};

class Tls12Decrypter final : public RecordDecrypter {
 public:
  // For AES-GCM `iv` holds the 4-byte salt in front; the rest of each nonce
  // comes with the record.
  Tls12Decrypter(evp::AeadCipher cipher, AeadKey& key, const Iv& iv, std::size_t explicit_len)
      : ctx_(take_key(cipher, key, false)), iv_(iv), explicit_len_(explicit_len) {}

  TlsResult<PlainMessage> decrypt_record(InboundRecord r, std::uint64_t seq) override {
    std::size_t overhead = explicit_len_ + kTag;
    if (r.payload.size() < overhead) return tls_fail(TlsError::Kind::DecryptError);
    std::array<std::uint8_t, kIvLen> nonce{};
    // The sender's 8 bytes are used as they came, so with AES-GCM seq is bound only through the
    // additional data. The literal 4 and 8 match key_block_layout and together fill the 12-byte
    // nonce.
    if (explicit_len_ > 0) {
      std::copy(iv_.bytes.begin(), iv_.bytes.begin() + 4, nonce.begin());
      std::copy(r.payload.begin(), r.payload.begin() + 8, nonce.begin() + 4);
    } else {
      nonce = nonce_for(iv_.bytes, seq);
    }
    // The size check above keeps this from wrapping. An AES-GCM payload of 30 bytes leaves 30 - 24
    // = 6.
    std::size_t n = r.payload.size() - overhead;
    auto aad = tls12_aad(seq, r.type, r.version, n);
    auto text = r.payload.subspan(explicit_len_, n);
    if (!ctx_.open(nonce, aad, text, r.payload.subspan(explicit_len_ + n))) {
      return tls_fail(TlsError::Kind::DecryptError);
    }
    if (n > kMaxFragmentLen) {
      base::secure_zero(text.data(), text.size());
      return tls_fail(TlsError::Kind::PeerSentOversizedRecord);
    }
    // The plaintext moves to the front of the payload, over the nonce.
    if (explicit_len_ > 0) std::memmove(r.payload.data(), text.data(), n);
    // The message points into the caller's buffer and lasts no longer than that buffer.
    return PlainMessage{r.type, r.version, r.payload.first(n)};
  }

 private:
  evp::AeadContext ctx_;
  Iv iv_;
  std::size_t explicit_len_;
};

// A wrong length is a programming error and stops the program.
void check_len(base::ByteView bytes, std::size_t expected) {
  if (bytes.size() != expected) std::abort();
}

}  // namespace

std::unique_ptr<RecordEncrypter> EvpTls13Aead::aead_encrypter(AeadKey& key, const Iv& iv) const {
  return std::make_unique<Tls13Encrypter>(cipher_, key, iv);
}

std::unique_ptr<RecordDecrypter> EvpTls13Aead::aead_decrypter(AeadKey& key, const Iv& iv) const {
  return std::make_unique<Tls13Decrypter>(cipher_, key, iv);
}

TrafficKeys EvpTls13Aead::extract_keys(const AeadKey& key, const Iv& iv) const {
  return TrafficKeys{evp::traffic_cipher(cipher_), key, iv};
}

// In order: key length, fixed IV length, explicit nonce length. AES-128-GCM gives {16, 4, 8}; the
// last two add up to 12 in both branches.
KeyBlockLayout EvpTls12Aead::key_block_layout() const {
  if (cipher_ == evp::AeadCipher::Chacha20Poly1305) return {32, 12, 0};
  return {evp::aead_key_len(cipher_), 4, 8};
}

namespace {

// For AES-GCM the 4-byte salt and 8 explicit bytes fill the 12-byte base. The copies do not check
// lengths, so the inputs must have exactly these sizes.
Iv tls12_nonce_base(bool chacha, base::ByteView fixed_iv, base::ByteView explicit_nonce) {
  if (chacha) return Iv(fixed_iv);
  std::array<std::uint8_t, kIvLen> base{};
  std::copy(fixed_iv.begin(), fixed_iv.end(), base.begin());
  std::copy(explicit_nonce.begin(), explicit_nonce.end(), base.begin() + 4);
  return Iv(base);
}

}  // namespace

std::unique_ptr<RecordEncrypter> EvpTls12Aead::tls12_encrypter(AeadKey& key, base::ByteView fixed_iv,
                                                               base::ByteView explicit_nonce) const {
  auto layout = key_block_layout();
  check_len(key.view(), layout.key_len);
  check_len(fixed_iv, layout.fixed_iv_len);
  check_len(explicit_nonce, layout.explicit_nonce_len);
  bool chacha = cipher_ == evp::AeadCipher::Chacha20Poly1305;
  return std::make_unique<Tls12Encrypter>(cipher_, key, tls12_nonce_base(chacha, fixed_iv, explicit_nonce),
                                          layout.explicit_nonce_len);
}

std::unique_ptr<RecordDecrypter> EvpTls12Aead::tls12_decrypter(AeadKey& key, base::ByteView fixed_iv) const {
  auto layout = key_block_layout();
  check_len(key.view(), layout.key_len);
  check_len(fixed_iv, layout.fixed_iv_len);
  bool chacha = cipher_ == evp::AeadCipher::Chacha20Poly1305;
  // Fills the last 8 bytes of the AES-GCM base, which decrypt_record never reads because it takes
  // them from each record.
  std::array<std::uint8_t, 8> none{};
  return std::make_unique<Tls12Decrypter>(cipher_, key,
                                          tls12_nonce_base(chacha, fixed_iv, chacha ? base::ByteView{} : none),
                                          layout.explicit_nonce_len);
}

// The key is const here and keeps its value, unlike in the two factories above. The IV is the base
// before any sequence number is mixed in.
TrafficKeys EvpTls12Aead::tls12_extract_keys(const AeadKey& key, base::ByteView fixed_iv,
                                             base::ByteView explicit_nonce) const {
  bool chacha = cipher_ == evp::AeadCipher::Chacha20Poly1305;
  return TrafficKeys{evp::traffic_cipher(cipher_), key, tls12_nonce_base(chacha, fixed_iv, explicit_nonce)};
}

}  // namespace zelmio::tls::crypto
