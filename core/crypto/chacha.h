#pragma once
// The ChaCha stream cipher in its IETF layout (256-bit key, 32-bit block
// counter, 96-bit nonce) with a choice of 20 or 8 rounds, and HChaCha for the
// extended-nonce constructions. libcrypto has only the 20-round cipher; the
// AEAD-2022 methods also need ChaCha8 and the XChaCha constructions.

#include <array>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zelmio::core::crypto {

inline constexpr std::size_t kChaChaKeyLen = 32;
inline constexpr std::size_t kChaChaNonceLen = 12;
inline constexpr std::size_t kXChaChaNonceLen = 24;
inline constexpr std::size_t kHChaChaInputLen = 16;
inline constexpr std::size_t kChaChaBlockLen = 64;

enum class ChaChaRounds : std::uint8_t { R8 = 8, R20 = 20 };

using ChaChaKey = std::span<const std::uint8_t, kChaChaKeyLen>;
using ChaChaNonce = std::span<const std::uint8_t, kChaChaNonceLen>;

// One keystream block.
void chacha_block(ChaChaRounds rounds, ChaChaKey key, std::uint32_t counter, ChaChaNonce nonce,
                  std::span<std::uint8_t, kChaChaBlockLen> out);

// HChaCha: a 32-byte subkey from the key and a 16-byte input (the first 16
// bytes of an extended nonce).
std::array<std::uint8_t, kChaChaKeyLen> hchacha(ChaChaRounds rounds, ChaChaKey key,
                                                std::span<const std::uint8_t, kHChaChaInputLen> input);

// A keystream that continues across calls. The block counter starts at the
// given value; past 2^32 - 1 it carries into the first nonce word, as
// libcrypto's ChaCha20 does, so keystream is never repeated.
class ChaChaCipher {
 public:
  ChaChaCipher(ChaChaRounds rounds, ChaChaKey key, ChaChaNonce nonce, std::uint32_t counter = 0);
  ChaChaCipher(const ChaChaCipher&) = delete;
  ChaChaCipher& operator=(const ChaChaCipher&) = delete;
  ChaChaCipher(ChaChaCipher&& other) noexcept;
  ChaChaCipher& operator=(ChaChaCipher&& other) noexcept;
  ~ChaChaCipher();

  // XORs the next data.size() keystream bytes into data.
  void apply(std::span<std::uint8_t> data);

 private:
  static constexpr std::size_t kWide = 4;  // blocks computed together
  void refill();
  void advance(std::uint64_t blocks);

  std::array<std::uint32_t, 16> state_;
  alignas(16) std::array<std::uint8_t, kChaChaBlockLen * kWide> buffer_;
  std::size_t buffer_pos_ = buffer_.size();  // unread keystream starts here
  int rounds_;
};

}  // namespace zelmio::core::crypto
