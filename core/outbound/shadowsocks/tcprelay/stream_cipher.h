#pragma once
// The Shadowsocks TCP wire form of the methods without authentication:
// "none" (bytes as they are) and the stream ciphers (an IV, then every byte
// encrypted in order; "table" and "rc4" have no IV). Sans I/O.

#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/outbound/shadowsocks/cipher.h"
#include "core/outbound/shadowsocks/tcprelay/block.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

class PlainEncoder {
 public:
  std::size_t encode(base::ByteView data, base::Bytes& out) {
    out.insert(out.end(), data.begin(), data.end());
    return data.size();
  }
};

class StreamCipherEncoder {
 public:
  // `iv` of the method's IV length (empty for "table" and "rc4").
  [[nodiscard]] static base::Result<StreamCipherEncoder> create(ShadowsocksMethod method, base::ByteView key, base::ByteView iv,
                                                  std::string_view password);

  // No chunk limit: takes all of data. The first call puts the IV in front.
  [[nodiscard]] base::Result<std::size_t> encode(base::ByteView data, base::Bytes& out);

 private:
  StreamCipherEncoder(StreamCipher cipher, base::ByteView iv) : cipher_(std::move(cipher)), iv_(iv.begin(), iv.end()) {}
  StreamCipher cipher_;
  base::Bytes iv_;  // sent with the first call, then cleared
};

class StreamCipherDecoder {
 public:
  [[nodiscard]] static base::Result<StreamCipherDecoder> create(ShadowsocksMethod method, base::ByteView key,
                                                  std::string_view password);

  // Once the IV is in (at once for methods without one), transport bytes go
  // straight into the caller's buffer and are decrypted there.
  bool pass_through() const { return cipher_.has_value(); }
  // Until then: the missing part of the IV.
  std::span<std::uint8_t> read_space() { return iv_.space(); }
  [[nodiscard]] base::VoidResult commit(std::size_t n);
  // Fails with "decrypt failed".
  [[nodiscard]] base::VoidResult decrypt_in_place(std::span<std::uint8_t> data);
  // The transport ended: clean once the IV was complete, else UnexpectedEof.
  [[nodiscard]] base::VoidResult finish() const;

 private:
  StreamCipherDecoder(ShadowsocksMethod method, base::ByteView key, std::string_view password)
      : method_(method), key_(base::Bytes(key.begin(), key.end())), password_(std::string(password)) {}
  ShadowsocksMethod method_;
  base::SecretBytes key_;
  base::SecretString password_;
  BlockBuffer iv_;
  std::optional<StreamCipher> cipher_;
};

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
