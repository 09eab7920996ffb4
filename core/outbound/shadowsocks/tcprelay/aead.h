#pragma once
// The Shadowsocks AEAD TCP wire form (methods 35 to 37): a random salt, then
// chunks of a sealed 2-byte big-endian length and the sealed payload, under
// the HKDF-SHA1 session subkey of the salt, with one nonce counter per
// direction. Sans I/O: the encoder appends wire bytes to a buffer, the
// decoder is filled block by block and hands out plaintext.

#include <optional>
#include <span>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "core/outbound/shadowsocks/cipher.h"
#include "core/outbound/shadowsocks/tcprelay/block.h"
#include "core/outbound/shadowsocks/tcprelay/error.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

// The largest payload of one AEAD chunk: the top two bits of the length stay
// clear.
inline constexpr std::size_t kAeadChunkLimit = 0x3FFF;
inline constexpr std::size_t kLengthBlockLen = 2 + kAeadTagLen;

// Appends one sealed length block and one sealed payload block for `data`
// (which must fit in 16 bits) to out.
[[nodiscard]] base::VoidResult seal_chunk(AeadCipher& cipher, base::ByteView data, base::Bytes& out);

class AeadEncoder {
 public:
  // `salt` of the method's salt length.
  [[nodiscard]] static base::Result<AeadEncoder> create(ShadowsocksMethod method, base::ByteView key, base::ByteView salt);

  // Takes at most kAeadChunkLimit bytes and appends their chunk (after the
  // salt, on the first call). An empty slice gives a chunk of length 0.
  [[nodiscard]] base::Result<std::size_t> encode(base::ByteView data, base::Bytes& out);
  base::ByteView salt() const { return salt_; }

 private:
  AeadEncoder(AeadCipher cipher, base::ByteView salt) : cipher_(std::move(cipher)), salt_(salt.begin(), salt.end()) {}
  AeadCipher cipher_;
  base::Bytes salt_;
  bool salt_sent_ = false;
};

// The chunk stage that both AEAD families share once their cipher exists:
// sealed length blocks and payload blocks, read block by block.
class ChunkReader {
 public:
  enum class Fault : std::uint8_t { None, ReadPastBlock, DecryptLength, DecryptData, TooLong };

  // Starts awaiting a length block; lengths above max_len are refused.
  ChunkReader(AeadCipher cipher, std::size_t max_len);
  // Starts awaiting a payload of len bytes (AEAD-2022's first chunk, whose
  // length came in the header).
  void await_payload(std::size_t len);

  std::span<std::uint8_t> read_space();
  Fault commit(std::size_t n);
  std::size_t take(std::span<std::uint8_t> out);
  // Whether the stream may end here: between chunks, or with payload waiting.
  bool at_boundary() const;
  // The length of the current (or refused) chunk.
  std::size_t length() const { return payload_len_; }
  std::uint64_t opened_chunks() const { return opened_chunks_; }

 private:
  enum class State : std::uint8_t { AwaitLength, AwaitPayload, Delivering };
  void await_length();

  AeadCipher cipher_;
  std::size_t max_len_;
  BlockBuffer block_;
  State state_ = State::AwaitLength;
  std::size_t payload_len_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t opened_chunks_ = 0;
};

class AeadDecoder {
 public:
  [[nodiscard]] static base::Result<AeadDecoder> create(ShadowsocksMethod method, base::ByteView key);

  // Where the next transport bytes go: the missing part of the current
  // block. Empty while opened payload is waiting to be taken.
  std::span<std::uint8_t> read_space();
  [[nodiscard]] std::expected<void, SsAeadError> commit(std::size_t n);
  // Copies waiting payload into out; a chunk of length 0 gives nothing.
  std::size_t take(std::span<std::uint8_t> out) { return chunks_ ? chunks_->take(out) : 0; }
  // The transport ended: clean only between chunks.
  [[nodiscard]] std::expected<void, SsAeadError> finish() const;

  // The server's salt once it arrived.
  base::ByteView server_salt() const { return server_salt_; }

 private:
  AeadDecoder(ShadowsocksMethod method, base::ByteView key)
      : method_(method), key_(base::Bytes(key.begin(), key.end())) {}

  ShadowsocksMethod method_;
  base::SecretBytes key_;  // until the server's salt arrives
  BlockBuffer salt_;
  base::Bytes server_salt_;
  std::optional<ChunkReader> chunks_;
};

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
