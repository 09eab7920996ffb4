#pragma once
// The client side of one Shadowsocks TCP connection as bytes in and bytes
// out: the request header (target address, AEAD-2022 padding, first data)
// sent with the first write, the method family's encoder and decoder, and
// the AEAD-2022 check that the server's response answers our request. The
// asynchronous stream (client_stream.h) only moves bytes between this and a
// transport. Every error that leaves here is an I/O error.

#include <cstdint>
#include <span>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "core/common/address.h"
#include "core/outbound/shadowsocks/config.h"
#include "core/outbound/shadowsocks/tcprelay/aead.h"
#include "core/outbound/shadowsocks/tcprelay/aead_2022.h"
#include "core/outbound/shadowsocks/tcprelay/stream_cipher.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

inline constexpr std::string_view kUnmatchedSaltText = "received TCP response header with unmatched salt";

// The target in its SOCKS5 form; for AEAD-2022 methods a 2-byte padding
// length and that many zero bytes (padding only when there is no first
// data); then the first data.
[[nodiscard]] base::Result<base::Bytes> ss_write_request_header(ShadowsocksMethod method, const common::Address& target,
                                                  base::ByteView first_data);

// One step of a write: `taken` bytes of the caller's slice count as written
// once the output is on the wire; an incomplete step (the request header
// still going out chunk by chunk) asks for another call with the same slice.
struct EncodeStep {
  std::size_t taken = 0;
  bool complete = true;
};

class ShadowsocksClientCodec {
 public:
  // Draws the salt or IV and keys both directions from the configuration.
  // Fails only on a key of the wrong length or a failing random source.
  [[nodiscard]] static base::Result<ShadowsocksClientCodec> create(const ShadowsocksServerConfig& config, common::Address target,
                                                     ShadowsocksTimings timings = {});

  ShadowsocksMethod method() const { return method_; }

  // Write side. The first call builds the request header from the slice and
  // sends it (in as many steps as it has chunks), then counts the whole slice
  // as written; later calls encode at most one chunk each.
  [[nodiscard]] base::Result<EncodeStep> encode(base::ByteView data, base::Bytes& out);
  // Method "none" after the request header: the caller's bytes go to the
  // transport as they are.
  bool writes_plain() const;
  // The salt or IV we send (empty for "none", "table" and "rc4").
  base::ByteView sent_salt() const { return sent_salt_; }

  // Read side. Either the decoder takes transport bytes into its receive
  // buffer (read_space, commit) and hands out plaintext (take), or, for "none" and stream ciphers once their
  // IV is in, transport bytes go straight into the caller's buffer and are
  // decrypted there (reads_direct, decrypt_in_place).
  bool reads_direct() const;
  [[nodiscard]] base::VoidResult decrypt_in_place(std::span<std::uint8_t> data);
  std::span<std::uint8_t> read_space();
  [[nodiscard]] base::VoidResult commit(std::size_t n);
  // Plaintext of as many opened chunks as fit into out; 0 when more
  // transport bytes are needed. Fails on a chunk that does not open.
  [[nodiscard]] base::Result<std::size_t> take(std::span<std::uint8_t> out);
  // The transport ended: a clean end (the read reports 0) or an error.
  [[nodiscard]] base::VoidResult finish() const;

  // After every read that completed without error: for AEAD-2022, once the
  // response has opened a payload chunk, its echoed salt must be ours (fails
  // with "received TCP response header with unmatched salt"); checked until
  // it passes once.
  [[nodiscard]] base::VoidResult verify_salt_echo();

 private:
  using Encoder = std::variant<PlainEncoder, StreamCipherEncoder, AeadEncoder, Aead2022Encoder>;
  struct NoDecoder {};
  using Decoder = std::variant<NoDecoder, StreamCipherDecoder, AeadDecoder, Aead2022Decoder>;
  struct AwaitFirstWrite {
    common::Address target;
  };
  struct SendingHeader {
    base::Bytes header;
    std::size_t pos = 0;
    std::size_t first_len = 0;  // what the first write counts as written
  };
  struct Streaming {};
  enum class ReadState : std::uint8_t { VerifySaltEcho, Verified };

  ShadowsocksClientCodec(ShadowsocksMethod method, Encoder enc, Decoder dec, base::Bytes sent_salt,
                         common::Address target)
      : method_(method), encoder_(std::move(enc)), decoder_(std::move(dec)), sent_salt_(std::move(sent_salt)),
        write_state_(AwaitFirstWrite{std::move(target)}),
        read_state_(is_aead2022(method) ? ReadState::VerifySaltEcho : ReadState::Verified) {}
  [[nodiscard]] base::Result<std::size_t> encode_chunk(base::ByteView data, base::Bytes& out);

  ShadowsocksMethod method_;
  Encoder encoder_;
  Decoder decoder_;
  base::Bytes sent_salt_;
  std::variant<AwaitFirstWrite, SendingHeader, Streaming> write_state_;
  ReadState read_state_;
};

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
