/*
 * Encrypts and decrypts a TCP byte stream for the methods that carry no authentication tag. Each
 * direction keeps one running cipher, so bytes must pass through it once and in stream order. The
 * encoder sends its IV ahead of the first data; the decoder first collects the peer's IV through
 * commit and then builds its cipher, whose presence marks the switch to decrypting in the caller's
 * buffer.
 */
#include "core/outbound/shadowsocks/tcprelay/stream_cipher.h"

#include "core/outbound/shadowsocks/tcprelay/error.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

base::Result<StreamCipherEncoder> StreamCipherEncoder::create(ShadowsocksMethod method, base::ByteView key,
                                                              base::ByteView iv, std::string_view password) {
  auto cipher = StreamCipher::create(method, CipherDirection::Encrypt, key, iv, password);
  if (!cipher) return std::unexpected(cipher.error());
  return StreamCipherEncoder(std::move(*cipher), iv);
}

base::Result<std::size_t> StreamCipherEncoder::encode(base::ByteView data, base::Bytes& out) {
  if (!iv_.empty()) {
    out.insert(out.end(), iv_.begin(), iv_.end());
    // The offset taken next lies behind the IV, so a failing cipher removes only the data. The IV
    // stays in out, which agrees with iv_ being empty from here on.
    iv_.clear();
  }
  std::size_t start = out.size();
  out.insert(out.end(), data.begin(), data.end());
  if (auto ok = cipher_.apply(std::span(out).subspan(start)); !ok) {
    out.resize(start);
    return base::fail_other("encrypt failed");
  }
  return data.size();
}

base::Result<StreamCipherDecoder> StreamCipherDecoder::create(ShadowsocksMethod method, base::ByteView key,
                                                              std::string_view password) {
  StreamCipherDecoder d(method, key, password);
  d.iv_.expect(method_iv_len(method));
  // Without an IV there is nothing to wait for, so the cipher exists at once and pass_through() is
  // true from the start.
  if (method_iv_len(method) == 0) {
    auto cipher = StreamCipher::create(method, CipherDirection::Decrypt, key, {}, password);
    if (!cipher) return std::unexpected(cipher.error());
    d.cipher_.emplace(std::move(*cipher));
  } else if (key.size() != method_key_len(method)) {
    // Refuse a bad key now rather than when the server's IV arrives.
    auto probe = StreamCipher::create(method, CipherDirection::Decrypt, key, base::Bytes(method_iv_len(method)));
    if (!probe) return std::unexpected(probe.error());
  }
  return d;
}

base::VoidResult StreamCipherDecoder::commit(std::size_t n) {
  if (!iv_.commit(n)) return std::unexpected(read_past_block_error());
  // A partial IV is no error: the caller reads on into read_space() and commits again.
  if (!iv_.complete()) return {};
  auto cipher = StreamCipher::create(method_, CipherDirection::Decrypt, base::view(key_), iv_.bytes(),
                                     base::view(password_));
  if (!cipher) return std::unexpected(cipher.error());
  cipher_.emplace(std::move(*cipher));
  // The running cipher is all that later calls use, so the secrets go as soon as it has been
  // built, and not before.
  key_.wipe();
  password_.wipe();
  return {};
}

base::VoidResult StreamCipherDecoder::decrypt_in_place(std::span<std::uint8_t> data) {
  // Data that arrives before the IV is complete gets the same error as a failing cipher.
  if (!cipher_ || !cipher_->apply(data)) return std::unexpected(decrypt_failed_io_error());
  return {};
}

base::VoidResult StreamCipherDecoder::finish() const {
  if (cipher_) return {};
  return std::unexpected(early_eof_error());
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
