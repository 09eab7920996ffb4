#pragma once
// The Shadowsocks AEAD-2022 TCP wire form (methods 38 to 41): the salt, the
// identity headers of a multi-user server (38 and 39 only), a sealed fixed
// header with the stream type, a timestamp and the first chunk's length,
// then the first chunk and ordinary length-and-payload chunks. The server's
// response header echoes our salt and carries its own timestamp, which must
// lie within a window of our clock. Sans I/O; the clock is injected.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/outbound/shadowsocks/cipher.h"
#include "core/outbound/shadowsocks/tcprelay/aead.h"
#include "core/outbound/shadowsocks/tcprelay/block.h"
#include "core/outbound/shadowsocks/tcprelay/error.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

// Time rules of the AEAD-2022 streams in one place, so that tests can move
// the clock and the window.
struct ShadowsocksTimings {
  // How far the server's timestamp may lie from our clock, either way; a
  // difference of exactly this much passes.
  std::chrono::seconds timestamp_window{30};
  // Whole seconds since 1970-01-01 UTC; nothing when the clock stands before.
  base::UnixClock clock = base::unix_seconds;
};

inline constexpr std::size_t kAead2022ChunkLimit = 0xFFFF;
inline constexpr std::uint8_t kClientStreamType = 0;
inline constexpr std::uint8_t kServerStreamType = 1;
// Type, timestamp and length of the client's fixed header.
inline constexpr std::size_t kFixedHeaderLen = 1 + 8 + 2;

// The error of a clock set before 1970.
base::IoError clock_before_epoch_error();

// The response header: salt, then sealed type, timestamp, request salt and
// first length. 59 bytes for method 38, 91 for the others.
inline std::size_t ss2022_response_header_len(ShadowsocksMethod method) {
  return 2 * method_salt_len(method) + 1 + 8 + 2 + kAeadTagLen;
}

class Aead2022Encoder {
 public:
  // Identity headers are made only for methods 38 and 39; other methods
  // ignore `identity_keys`.
  [[nodiscard]] static base::Result<Aead2022Encoder> create(ShadowsocksMethod method, base::ByteView key, base::ByteView salt,
                                              std::span<const base::SecretBytes> identity_keys,
                                              ShadowsocksTimings timings);

  // The first call takes at most kAead2022ChunkLimit bytes (the request
  // header) and appends salt, identity headers, the fixed header and the
  // first chunk; later calls append one ordinary chunk each.
  [[nodiscard]] base::Result<std::size_t> encode(base::ByteView data, base::Bytes& out);
  base::ByteView salt() const { return salt_; }

 private:
  Aead2022Encoder(AeadCipher cipher, base::ByteView salt, base::Bytes prefix, ShadowsocksTimings timings)
      : cipher_(std::move(cipher)), salt_(salt.begin(), salt.end()), prefix_(std::move(prefix)),
        timings_(std::move(timings)) {}
  AeadCipher cipher_;
  base::Bytes salt_;
  base::Bytes prefix_;  // salt and identity headers, until the first call
  ShadowsocksTimings timings_;
  bool header_sent_ = false;
};

class Aead2022Decoder {
 public:
  [[nodiscard]] static base::Result<Aead2022Decoder> create(ShadowsocksMethod method, base::ByteView key,
                                              ShadowsocksTimings timings);

  std::span<std::uint8_t> read_space() { return chunks_ ? chunks_->read_space() : header_.space(); }
  [[nodiscard]] std::expected<void, SsAead2022Error> commit(std::size_t n);
  // Payload across chunks; a chunk that fails to open is reported once
  // nothing before it is left to hand out.
  [[nodiscard]] std::expected<std::size_t, SsAead2022Error> take(std::span<std::uint8_t> out);
  // The transport ended: before any byte of the response header that is the
  // server closing without an answer (clean); inside the header it is
  // HeaderTooShort; inside a chunk UnexpectedEof.
  [[nodiscard]] std::expected<void, SsAead2022Error> finish() const;

  // Payload chunks opened so far (the first one included).
  std::uint64_t opened_chunks() const { return chunks_ ? chunks_->opened_chunks() : 0; }
  // The salt the server's response header echoed; nothing before it came.
  const std::optional<base::Bytes>& request_salt() const { return request_salt_; }

 private:
  Aead2022Decoder(ShadowsocksMethod method, base::ByteView key, ShadowsocksTimings timings)
      : method_(method), key_(base::Bytes(key.begin(), key.end())), timings_(std::move(timings)) {}
  [[nodiscard]] std::expected<void, SsAead2022Error> open_header();

  ShadowsocksMethod method_;
  base::SecretBytes key_;  // until the server's salt arrives
  ShadowsocksTimings timings_;
  BlockBuffer header_;
  std::optional<base::Bytes> request_salt_;
  std::optional<ChunkReader> chunks_;
};

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
