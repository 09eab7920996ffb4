#pragma once
// The payload scheme shared by the service, the application and the backend:
// base64 (standard alphabet) of AES-256-CBC with PKCS#7 padding and a zero IV
// under a 32-byte key that all three hold. Also the unwrapping of "enc://"
// line links under the user's link key, and the scrambled-text helper.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/settings.h"

namespace zelmio::backend_link {

class PayloadKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit PayloadKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // Reads the `payload_key` setting (standard base64 of 32 bytes). There is
  // no default: without it the payload scheme cannot work.
  [[nodiscard]] static base::Result<PayloadKey> from_settings(const base::Settings& s);
  PayloadKey(const PayloadKey&) = default;
  PayloadKey& operator=(const PayloadKey&) = default;
  ~PayloadKey() { base::secure_zero(bytes_.data(), bytes_.size()); }
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Error codes of decrypt_payload.
inline constexpr std::int32_t kPayloadBadBase64 = -1;
inline constexpr std::int32_t kPayloadBadCipher = 0;
inline constexpr std::int32_t kPayloadNotUtf8 = -2;

std::string encrypt_payload(const PayloadKey& key, base::ByteView plaintext);
inline std::string encrypt_payload(const PayloadKey& key, std::string_view plaintext) {
  return encrypt_payload(key, base::as_bytes(plaintext));
}
[[nodiscard]] std::expected<std::string, std::int32_t> decrypt_payload(const PayloadKey& key, std::string_view text);

// The process's payload key, installed once at start-up.
void install_payload_key(const PayloadKey& key);
std::optional<PayloadKey> installed_payload_key();

// Error codes of unwrap_enc_link.
inline constexpr std::int32_t kLinkLockPoisoned = -1;
inline constexpr std::int32_t kLinkUndecodable = -2;
inline constexpr std::int32_t kLinkNoKey = -3;

// Returns a link that is not "enc://"-wrapped unchanged; decrypts a wrapped one
// under the stored link key (AES-128/192/256-CBC chosen by the key's length).
[[nodiscard]] std::expected<std::string, std::int32_t> unwrap_enc_link(std::string_view link);

// Stores the link key (the user's token); false when the slot is poisoned.
bool store_link_key(std::string key);
// For tests of the poisoned path.
void poison_link_key_slot_for_test();
void clear_link_key_for_test();

// Byte 0 is XORed with the mask, byte i (i >= 1) with key byte i mod 32. Its own inverse.
base::Bytes unscramble_text(base::ByteView stored, const PayloadKey& key, std::uint8_t mask);

}  // namespace zelmio::backend_link
