/*
 * Builds the client side of a Shadowsocks TCP stream: a factory picks an encoder and decoder pair
 * by method family, and the resulting codec converts bytes in both directions without doing socket
 * I/O itself. The write side moves from AwaitFirstWrite through SendingHeader to Streaming, so the
 * target address travels ahead of the first payload. On the read side, callers fill read_space,
 * report the count through commit and collect AEAD plaintext with take, while plain and
 * stream-cipher data can bypass that buffer. For the 2022 family, the salt generated at creation
 * links the two directions, because the server's reply must echo it.
 */
#include "core/outbound/shadowsocks/tcprelay/crypto_io.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/crypto/random.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

namespace {

// Merges several lambdas into one callable for std::visit. A non-template lambda beats an equally
// good `auto&` one, so the generic branch only receives decoders that have no branch of their own.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Lays out the plaintext request as address, then for 2022 methods a two-byte big-endian padding
// length and the padding, then the first payload. With a 7-byte address, 10 bytes of padding and
// 20 of data, the 2022 form takes 7 + 2 + 10 + 20 = 39 bytes.
base::Result<base::Bytes> ss_write_request_header(ShadowsocksMethod method, const common::Address& target,
                                                  base::ByteView first_data) {
  std::size_t padding = is_aead2022(method) ? ss2022_padding_length(first_data.size()) : 0;
  base::Bytes header;
  header.reserve(common::address_encoded_len(target) + (is_aead2022(method) ? 2 + padding : 0) + first_data.size());
  if (auto ok = common::write_address(target, header); !ok) {
    return base::fail(base::IoErrorKind::InvalidInput, ok.error().display());
  }
  if (is_aead2022(method)) {
    // The length field is written even when the padding is zero.
    base::append_be16(header, padding);
    header.resize(header.size() + padding);
  }
  header.insert(header.end(), first_data.begin(), first_data.end());
  return header;
}

base::Result<ShadowsocksClientCodec> ShadowsocksClientCodec::create(const ShadowsocksServerConfig& config,
                                                                    common::Address target,
                                                                    ShadowsocksTimings timings) {
  auto method = config.method;
  auto key = base::view(config.key);
  base::Bytes salt(method_salt_len(method));
  // Methods without a salt skip the random source; for the others a failure here aborts creation,
  // so no encoder is built on an unfilled salt.
  if (!salt.empty() && !crypto::secure_random(salt)) return base::fail_other("random source failed");

  switch (method_family(method)) {
    case MethodFamily::None:
      return ShadowsocksClientCodec(method, PlainEncoder{}, NoDecoder{}, {}, std::move(target));
    case MethodFamily::Stream: {
      auto password = base::view(config.password);
      auto enc = StreamCipherEncoder::create(method, key, salt, password);
      if (!enc) return std::unexpected(enc.error());
      auto dec = StreamCipherDecoder::create(method, key, password);
      if (!dec) return std::unexpected(dec.error());
      return ShadowsocksClientCodec(method, std::move(*enc), std::move(*dec), std::move(salt), std::move(target));
    }
    case MethodFamily::Aead: {
      auto enc = AeadEncoder::create(method, key, salt);
      if (!enc) return std::unexpected(enc.error());
      auto dec = AeadDecoder::create(method, key);
      if (!dec) return std::unexpected(dec.error());
      return ShadowsocksClientCodec(method, std::move(*enc), std::move(*dec), std::move(salt), std::move(target));
    }
    case MethodFamily::Aead2022: {
      // A non-owning view of the configured keys, which stays empty when none are set.
      std::span<const base::SecretBytes> identity_keys;
      if (config.identity_keys) identity_keys = *config.identity_keys;
      auto enc = Aead2022Encoder::create(method, key, salt, identity_keys, timings);
      if (!enc) return std::unexpected(enc.error());
      // The encoder has already been given timings, so this last use may move from it; swapping
      // the two calls would hand the encoder a moved-from value.
      auto dec = Aead2022Decoder::create(method, key, std::move(timings));
      if (!dec) return std::unexpected(dec.error());
      return ShadowsocksClientCodec(method, std::move(*enc), std::move(*dec), std::move(salt), std::move(target));
    }
  }
  return base::fail(base::IoErrorKind::InvalidInput, "unknown method");
}

base::Result<std::size_t> ShadowsocksClientCodec::encode_chunk(base::ByteView data, base::Bytes& out) {
  return std::visit([&](auto& e) -> base::Result<std::size_t> { return e.encode(data, out); }, encoder_);
}

// Returns how much of the caller's data is consumed and whether the step is complete. While the
// header is pending, the caller has to call again: if a 100-byte header is taken as 60 then 40
// bytes, the first call returns {0, false} and the second {first_len, true}. The data argument is
// ignored on such repeat calls, since the header already holds a copy from the first one.
base::Result<EncodeStep> ShadowsocksClientCodec::encode(base::ByteView data, base::Bytes& out) {
  if (std::holds_alternative<Streaming>(write_state_)) {
    auto n = encode_chunk(data, out);
    if (!n) return std::unexpected(n.error());
    return EncodeStep{*n, true};
  }
  if (auto* first = std::get_if<AwaitFirstWrite>(&write_state_)) {
    auto header = ss_write_request_header(method_, first->target, data);
    if (!header) return std::unexpected(header.error());
    SendingHeader sending;
    sending.header = std::move(*header);
    // Remembers the payload size alone, because the caller must not be credited with address or
    // padding bytes.
    sending.first_len = data.size();
    write_state_ = std::move(sending);
  }
  auto& sending = std::get<SendingHeader>(write_state_);
  auto n = encode_chunk(base::ByteView(sending.header).subspan(sending.pos), out);
  if (!n) return std::unexpected(n.error());
  sending.pos += *n;
  if (sending.pos < sending.header.size()) return EncodeStep{0, false};
  // Copied out first because the assignment below destroys the SendingHeader that `sending` refers
  // to.
  std::size_t first_len = sending.first_len;
  write_state_ = Streaming{};
  return EncodeStep{first_len, true};
}

// Stays false for the None method until the header is out, since the address must still go through
// encode.
bool ShadowsocksClientCodec::writes_plain() const {
  return method_ == ShadowsocksMethod::None && std::holds_alternative<Streaming>(write_state_);
}

bool ShadowsocksClientCodec::reads_direct() const {
  if (std::holds_alternative<NoDecoder>(decoder_)) return true;
  const auto* stream = std::get_if<StreamCipherDecoder>(&decoder_);
  return stream && stream->pass_through();
}

// Decoders other than the stream cipher leave the data untouched and report success, so AEAD input
// has to go through read_space and commit instead.
base::VoidResult ShadowsocksClientCodec::decrypt_in_place(std::span<std::uint8_t> data) {
  if (auto* stream = std::get_if<StreamCipherDecoder>(&decoder_)) return stream->decrypt_in_place(data);
  return {};
}

std::span<std::uint8_t> ShadowsocksClientCodec::read_space() {
  return std::visit(Overloaded{
                        [](NoDecoder&) { return std::span<std::uint8_t>(); },
                        [](auto& d) { return d.read_space(); },
                    },
                    decoder_);
}

// Stream-cipher errors pass through unchanged, whereas the AEAD decoders have their own error type
// that is converted here. The explicit return types matter because std::visit needs every branch
// to return the same type.
base::VoidResult ShadowsocksClientCodec::commit(std::size_t n) {
  return std::visit(Overloaded{
                        [](NoDecoder&) -> base::VoidResult { return {}; },
                        [n](StreamCipherDecoder& d) { return d.commit(n); },
                        [n](auto& d) -> base::VoidResult {
                          auto r = d.commit(n);
                          if (!r) return std::unexpected(r.error().to_io_error());
                          return {};
                        },
                    },
                    decoder_);
}

base::Result<std::size_t> ShadowsocksClientCodec::take(std::span<std::uint8_t> out) {
  auto taken = [](auto r) -> base::Result<std::size_t> {
    if (!r) return std::unexpected(r.error().to_io_error());
    return *r;
  };
  if (auto* d = std::get_if<AeadDecoder>(&decoder_)) return taken(d->take(out));
  if (auto* d = std::get_if<Aead2022Decoder>(&decoder_)) return taken(d->take(out));
  // For plain and stream-cipher decoders, zero means that take holds nothing for them, not that
  // the input has ended.
  return std::size_t{0};
}

base::VoidResult ShadowsocksClientCodec::finish() const {
  return std::visit(Overloaded{
                        [](const NoDecoder&) -> base::VoidResult { return {}; },
                        [](const StreamCipherDecoder& d) { return d.finish(); },
                        [](const auto& d) -> base::VoidResult {
                          auto r = d.finish();
                          if (!r) return std::unexpected(r.error().to_io_error());
                          return {};
                        },
                    },
                    decoder_);
}

// Success can also mean that it is too early to tell: until a 2022 decoder has opened a chunk,
// this returns without changing state, so it must be called again after later commits. Once the
// echo matches, the Verified state short-circuits further calls.
base::VoidResult ShadowsocksClientCodec::verify_salt_echo() {
  if (read_state_ == ReadState::Verified) return {};
  const auto* d = std::get_if<Aead2022Decoder>(&decoder_);
  if (d == nullptr || d->opened_chunks() == 0) return {};
  // A reply carrying no request salt is rejected just like a wrong one, and read_state_ stays
  // unverified.
  if (!d->request_salt() || !base::equal_in_constant_time(*d->request_salt(), sent_salt_)) {
    return base::fail_other(std::string(kUnmatchedSaltText));
  }
  read_state_ = ReadState::Verified;
  return {};
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
