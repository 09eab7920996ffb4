#pragma once
// Fixed-size holders of secret material. Each overwrites its bytes with
// zeros when it is released or replaced; none is ever printed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"

namespace zelmio::tls {

// A buffer of at most N bytes with the number in use.
template <std::size_t N>
class SecretBlock {
 public:
  SecretBlock() = default;
  // More than N bytes is a programming error and stops the program.
  explicit SecretBlock(base::ByteView bytes) { assign(bytes); }
  explicit SecretBlock(std::size_t length) {
    if (length > N) std::abort();
    len_ = length;
  }
  SecretBlock(const SecretBlock& o) : buf_(o.buf_), len_(o.len_) {}
  SecretBlock& operator=(const SecretBlock& o) {
    if (this != &o) {
      wipe();
      buf_ = o.buf_;
      len_ = o.len_;
    }
    return *this;
  }
  ~SecretBlock() { wipe(); }

  void assign(base::ByteView bytes) {
    if (bytes.size() > N) std::abort();
    wipe();
    std::copy(bytes.begin(), bytes.end(), buf_.begin());
    len_ = bytes.size();
  }
  base::ByteView view() const { return base::ByteView(buf_.data(), len_); }
  std::span<std::uint8_t> span() { return std::span<std::uint8_t>(buf_.data(), len_); }
  std::size_t size() const { return len_; }
  void wipe() {
    // The length goes through secure_zero too: a plain store is dropped by
    // the optimiser in the destructor and would leave the key's length behind.
    base::secure_zero(buf_.data(), buf_.size());
    base::secure_zero(&len_, sizeof len_);
  }
  // Secrets, MACs and Finished values are compared without an early exit.
  bool operator==(const SecretBlock& o) const { return base::equal_in_constant_time(view(), o.view()); }

 private:
  std::array<std::uint8_t, N> buf_{};
  std::size_t len_ = 0;
};

// One hash-length output: an HKDF block, a PRK or an HMAC tag.
using HashBlock = SecretBlock<64>;
// A record key: 16 or 32 bytes in use.
using AeadKey = SecretBlock<32>;

inline constexpr std::size_t kIvLen = 12;
struct Iv {
  std::array<std::uint8_t, kIvLen> bytes{};
  Iv() = default;
  explicit Iv(base::ByteView b) {
    if (b.size() != kIvLen) std::abort();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  Iv(const Iv&) = default;
  Iv& operator=(const Iv&) = default;
  ~Iv() { base::secure_zero(bytes.data(), bytes.size()); }
  bool operator==(const Iv&) const = default;
};

// The IV with its last 8 bytes XORed with the big-endian sequence number.
inline std::array<std::uint8_t, kIvLen> nonce_for(const std::array<std::uint8_t, kIvLen>& iv, std::uint64_t seq) {
  auto nonce = iv;
  for (int i = 0; i < 8; ++i) nonce[kIvLen - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
  return nonce;
}

// The shared secret of a finished key exchange: the bytes from `offset` on.
struct KxSecret {
  base::SecretBytes buf;
  std::size_t offset = 0;

  KxSecret() = default;
  explicit KxSecret(base::Bytes bytes, std::size_t from = 0) : buf(std::move(bytes)), offset(from) {}
  base::ByteView secret_bytes() const { return base::view(buf).subspan(offset); }
};

}  // namespace zelmio::tls
