#pragma once
// The Shadowsocks AEAD TCP wire form (methods 35 to 37): a random salt, then
// chunks of a sealed 2-byte big-endian length and the sealed payload, under
// the HKDF-SHA1 session subkey of the salt, with one nonce counter per
// direction. Sans I/O: the encoder appends wire bytes to a buffer, the
// decoder is filled block by block and hands out plaintext.

#include <memory>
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

// The chunk stage that both AEAD families share once their cipher exists.
// Transport bytes land in one receive buffer that holds several chunks, so
// a busy stream needs one read for many chunks; chunks are opened in place
// only when their plaintext is asked for, so a fault shows after every
// chunk before it was handed out, as if the chunks had come one by one.
class ChunkReader {
 public:
  enum class Fault : std::uint8_t { None, ReadPastBlock, DecryptLength, DecryptData, TooLong };
  struct Taken {
    std::size_t n = 0;
    Fault fault = Fault::None;  // only when nothing was handed out
  };

  // Starts awaiting a length block; lengths above max_len are refused.
  ChunkReader(AeadCipher cipher, std::size_t max_len);
  // Starts awaiting a payload of len bytes (AEAD-2022's first chunk, whose
  // length came in the header).
  void await_payload(std::size_t len);

  // Free room at the end of the receive buffer, at least the missing part of
  // the current block. Empty while opened payload is waiting to be taken.
  // Reads start in a small buffer, allocated on the first call; a block that
  // does not fit it, or a read that fills it, brings in the full buffer, and
  // the full one goes again once a read fits the small one and everything
  // has been handed out: a quiet connection holds no large buffer.
  std::span<std::uint8_t> read_space();
  Fault commit(std::size_t n);
  // Opens the chunks that are complete and copies their payload into out,
  // across chunk boundaries, until out is full or a block is missing bytes.
  Taken take(std::span<std::uint8_t> out);
  // Whether the stream may end here: between chunks, or with payload waiting.
  bool at_boundary() const;
  // The length of the current (or refused) chunk.
  std::size_t length() const { return payload_len_; }
  std::uint64_t opened_chunks() const { return opened_chunks_; }

 private:
  enum class State : std::uint8_t { AwaitLength, AwaitPayload, Delivering };
  std::size_t block_len() const { return state_ == State::AwaitLength ? kLengthBlockLen : payload_len_ + kAeadTagLen; }
  std::size_t buffered() const { return end_ - begin_; }
  // Opens the current block if all of it is in; false when bytes are missing
  // or it failed (fault_ is then set).
  bool open_block();

  // Switches to the buffer of `size` bytes, keeping the bytes not yet opened.
  void resize_buffer(std::size_t size);

  AeadCipher cipher_;
  std::size_t max_len_;
  std::size_t full_capacity_;
  std::size_t capacity_ = 0;  // of the buffer held now, none before the first read
  std::unique_ptr<std::uint8_t[]> buf_;
  bool last_read_full_ = false;  // the last read filled all the room it had
  std::size_t begin_ = 0;  // first byte not yet opened
  std::size_t end_ = 0;    // end of the bytes received
  std::size_t pos_ = 0;    // next plaintext byte to hand out while Delivering
  State state_ = State::AwaitLength;
  Fault fault_ = Fault::None;
  std::size_t payload_len_ = 0;
  std::uint64_t opened_chunks_ = 0;
};

class AeadDecoder {
 public:
  [[nodiscard]] static base::Result<AeadDecoder> create(ShadowsocksMethod method, base::ByteView key);

  // Where the next transport bytes go: the missing part of the current
  // block. Empty while opened payload is waiting to be taken.
  std::span<std::uint8_t> read_space();
  [[nodiscard]] std::expected<void, SsAeadError> commit(std::size_t n);
  // Copies waiting payload into out, across chunks; a chunk of length 0
  // gives nothing. A chunk that fails to open is reported once nothing
  // before it is left to hand out.
  [[nodiscard]] std::expected<std::size_t, SsAeadError> take(std::span<std::uint8_t> out);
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
