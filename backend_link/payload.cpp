/*
 * Encrypts and decrypts short texts with AES-CBC through OpenSSL's EVP interface, and holds the
 * two keys used for it in process-wide storage. Payload calls receive their 32-byte key as an
 * argument, while wrapped links are opened under a link key that must have been stored beforehand.
 * Both decrypting paths decode base64 and then share one routine that runs the cipher, strips the
 * padding and checks the UTF-8. The payload key sits behind a plain mutex and the link key behind
 * a lock that can be poisoned, so link calls also report a lock failure.
 */
#include "backend_link/payload.h"

#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/locks.h"
#include "base/utf8.h"
#include "core/common/setting_keys.h"

namespace zelmio::backend_link {

namespace {

// A null result marks a key length AES does not have; cbc() turns it into false, so a 20-byte link
// key ends as kLinkUndecodable.
const EVP_CIPHER* cbc_for(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Raw CBC over whole blocks; the padding is ours so that its rules are exactly
// the scheme's.
bool cbc(const std::uint8_t* key, std::size_t key_len, bool encrypt, base::ByteView in, base::Bytes& out) {
  const EVP_CIPHER* cipher = cbc_for(key_len);
  if (cipher == nullptr || in.size() % 16 != 0) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  static const std::uint8_t kZeroIv[16] = {};
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1) return false;
  // With OpenSSL's own padding left on, encryption would append a further block beyond the end of
  // out, which is sized to the input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out.resize(in.size());
  int n = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return false;
  return static_cast<std::size_t>(n + tail) == in.size();
}

// Decrypts and strips PKCS#7; 0 stands for every refusal of the cipher step.
std::expected<std::string, std::int32_t> open(const std::uint8_t* key, std::size_t key_len, base::ByteView ct) {
  // Refusing empty input here is what makes plain.back() below valid.
  if (ct.empty() || ct.size() % 16 != 0) return std::unexpected(kPayloadBadCipher);
  base::Bytes plain;
  if (!cbc(key, key_len, false, ct, plain)) return std::unexpected(kPayloadBadCipher);
  std::uint8_t n = plain.back();
  // The last byte gives the padding length, and the bound keeps the loop's start index from
  // wrapping below zero. "hello" fills its block with eleven bytes of value 11, leaving 16 - 11 =
  // 5 bytes of text.
  if (n == 0 || n > plain.size()) {
    base::secure_zero(plain);
    return std::unexpected(kPayloadBadCipher);
  }
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (plain[i] != n) {
      base::secure_zero(plain);
      return std::unexpected(kPayloadBadCipher);
    }
  }
  std::string text(reinterpret_cast<const char*>(plain.data()), plain.size() - n);
  base::secure_zero(plain);
  if (!base::is_valid_utf8(text)) return std::unexpected(kPayloadNotUtf8);
  return text;
}

struct LinkKeySlot {
  std::optional<std::string> key;
  ~LinkKeySlot() {
    if (key) base::secure_zero(key->data(), key->size());
  }
};

// The slot is allocated once and not deleted, so code running during static destruction can still
// use it.
base::PoisonRwLock<LinkKeySlot>& link_key_slot() {
  static auto* slot = new base::PoisonRwLock<LinkKeySlot>();
  return *slot;
}

std::mutex g_key_mu;
std::optional<PayloadKey> g_key;

}  // namespace

base::Result<PayloadKey> PayloadKey::from_settings(const base::Settings& s) {
  auto b = s.key_bytes(core::common::kPayloadKeySetting, kSize);
  if (!b) return std::unexpected(b.error());
  std::array<std::uint8_t, kSize> a{};
  // The copy needs b to hold at most kSize bytes, or it would run past the end of a.
  std::copy(b->begin(), b->end(), a.begin());
  base::secure_zero(*b);
  PayloadKey k(a);
  base::secure_zero(a.data(), a.size());
  return k;
}

std::string encrypt_payload(const PayloadKey& key, base::ByteView plaintext) {
  // The padding is 1 to 16 bytes long: 5 bytes of text get 11, and 16 bytes get a whole extra
  // block, so the last byte is a padding length in both cases.
  std::size_t pad = 16 - plaintext.size() % 16;
  base::Bytes padded(plaintext.begin(), plaintext.end());
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  base::Bytes ct;
  // AES-256-CBC over whole blocks with a valid key cannot fail.
  (void)cbc(key.bytes().data(), PayloadKey::kSize, true, padded, ct);
  base::secure_zero(padded);
  return base::base64_encode(ct);
}

std::expected<std::string, std::int32_t> decrypt_payload(const PayloadKey& key, std::string_view text) {
  auto ct = base::base64_decode(text);
  if (!ct) return std::unexpected(kPayloadBadBase64);
  return open(key.bytes().data(), PayloadKey::kSize, *ct);
}

void install_payload_key(const PayloadKey& key) {
  std::lock_guard lock(g_key_mu);
  // A later call replaces the key; destroying the old PayloadKey wipes its bytes.
  g_key.emplace(key);
}

std::optional<PayloadKey> installed_payload_key() {
  std::lock_guard lock(g_key_mu);
  return g_key;
}

std::expected<std::string, std::int32_t> unwrap_enc_link(std::string_view link) {
  // Testing the prefix before taking the lock lets plain links through even when the slot is
  // poisoned or empty.
  if (link.size() < 6 || link.substr(0, 6) != "enc://") return std::string(link);
  auto guard = link_key_slot().read();
  if (!guard) return std::unexpected(kLinkLockPoisoned);
  const auto& slot = **guard;
  if (!slot.key) return std::unexpected(kLinkNoKey);
  auto ct = base::base64_decode(link.substr(6));
  if (!ct) return std::unexpected(kLinkUndecodable);
  auto plain = open(reinterpret_cast<const std::uint8_t*>(slot.key->data()), slot.key->size(), *ct);
  // The payload codes 0 and -2 from open() are both folded into the one link code.
  if (!plain) return std::unexpected(kLinkUndecodable);
  return plain;
}

bool store_link_key(std::string key) {
  auto guard = link_key_slot().write();
  if (!guard) {
    base::secure_zero(key.data(), key.size());
    return false;
  }
  auto& slot = **guard;
  // The old key is wiped first because the move assignment may free its buffer without clearing
  // it.
  if (slot.key) base::secure_zero(slot.key->data(), slot.key->size());
  slot.key = std::move(key);
  return true;
}

void poison_link_key_slot_for_test() { link_key_slot().poison_for_test(); }

void clear_link_key_for_test() {
  if (auto guard = link_key_slot().write()) (**guard).key.reset();
}

base::Bytes unscramble_text(base::ByteView stored, const PayloadKey& key, std::uint8_t mask) {
  base::Bytes out(stored.begin(), stored.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Key byte 0 first comes into use at index 32, since index 0 takes the mask instead.
    out[i] ^= i == 0 ? mask : key.bytes()[i % PayloadKey::kSize];
  }
  return out;
}

}  // namespace zelmio::backend_link
