#include "core/outbound/shadowsocks/tcprelay/aead.h"

#include <algorithm>

namespace zelmio::core::outbound::shadowsocks::tcprelay {

base::VoidResult seal_chunk(AeadCipher& cipher, base::ByteView data, base::Bytes& out) {
  std::size_t start = out.size();
  // Room for both blocks at once, so the buffer grows once per chunk at most.
  out.reserve(start + kLengthBlockLen + data.size() + kAeadTagLen);
  base::append_be16(out, data.size());
  out.resize(start + kLengthBlockLen);
  auto sealed = cipher.seal_next(std::span(out).subspan(start, kLengthBlockLen));
  if (sealed) {
    std::size_t payload = out.size();
    out.insert(out.end(), data.begin(), data.end());
    out.resize(out.size() + kAeadTagLen);
    sealed = cipher.seal_next(std::span(out).subspan(payload));
  }
  if (!sealed) {
    out.resize(start);
    return base::fail_other("encrypt failed");
  }
  return {};
}

base::Result<AeadEncoder> AeadEncoder::create(ShadowsocksMethod method, base::ByteView key, base::ByteView salt) {
  auto cipher = AeadCipher::for_salt(method, key, salt);
  if (!cipher) return std::unexpected(cipher.error());
  return AeadEncoder(std::move(*cipher), salt);
}

base::Result<std::size_t> AeadEncoder::encode(base::ByteView data, base::Bytes& out) {
  std::size_t m = std::min(data.size(), kAeadChunkLimit);
  std::size_t start = out.size();
  if (!salt_sent_) out.insert(out.end(), salt_.begin(), salt_.end());
  if (auto ok = seal_chunk(cipher_, data.first(m), out); !ok) {
    out.resize(start);
    return std::unexpected(ok.error());
  }
  salt_sent_ = true;
  return m;
}

ChunkReader::ChunkReader(AeadCipher cipher, std::size_t max_len) : cipher_(std::move(cipher)), max_len_(max_len) {
  await_length();
}

void ChunkReader::await_length() {
  state_ = State::AwaitLength;
  block_.expect(kLengthBlockLen);
}

void ChunkReader::await_payload(std::size_t len) {
  state_ = State::AwaitPayload;
  payload_len_ = len;
  block_.expect(len + kAeadTagLen);
}

std::span<std::uint8_t> ChunkReader::read_space() {
  if (state_ == State::Delivering) return {};
  return block_.space();
}

ChunkReader::Fault ChunkReader::commit(std::size_t n) {
  if (state_ == State::Delivering || !block_.commit(n)) return Fault::ReadPastBlock;
  if (!block_.complete()) return Fault::None;
  auto block = block_.bytes();
  if (state_ == State::AwaitLength) {
    if (!cipher_.open_next(block)) return Fault::DecryptLength;
    payload_len_ = base::load_be16(block.data());
    if (payload_len_ > max_len_) return Fault::TooLong;
    await_payload(payload_len_);
    return Fault::None;
  }
  if (!cipher_.open_next(block)) return Fault::DecryptData;
  ++opened_chunks_;
  if (payload_len_ == 0) {
    await_length();
  } else {
    state_ = State::Delivering;
    pos_ = 0;
  }
  return Fault::None;
}

std::size_t ChunkReader::take(std::span<std::uint8_t> out) {
  if (state_ != State::Delivering) return 0;
  std::size_t n = std::min(out.size(), payload_len_ - pos_);
  std::copy_n(block_.bytes().begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  if (pos_ == payload_len_) await_length();
  return n;
}

bool ChunkReader::at_boundary() const {
  return state_ == State::Delivering || (state_ == State::AwaitLength && block_.filled() == 0);
}

base::Result<AeadDecoder> AeadDecoder::create(ShadowsocksMethod method, base::ByteView key) {
  if (method_family(method) != MethodFamily::Aead) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " is not AEAD");
  }
  if (key.size() != method_key_len(method)) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " needs a key of " +
                                                           std::to_string(method_key_len(method)) + " bytes, got " +
                                                           std::to_string(key.size()));
  }
  AeadDecoder d(method, key);
  d.salt_.expect(method_salt_len(method));
  return d;
}

std::span<std::uint8_t> AeadDecoder::read_space() { return chunks_ ? chunks_->read_space() : salt_.space(); }

std::expected<void, SsAeadError> AeadDecoder::commit(std::size_t n) {
  if (chunks_) {
    switch (chunks_->commit(n)) {
      case ChunkReader::Fault::None: return {};
      case ChunkReader::Fault::DecryptLength: return std::unexpected(SsAeadError::decrypt_length());
      case ChunkReader::Fault::DecryptData: return std::unexpected(SsAeadError::decrypt_data());
      case ChunkReader::Fault::TooLong: return std::unexpected(SsAeadError::data_too_long(chunks_->length()));
      case ChunkReader::Fault::ReadPastBlock: break;
    }
    return std::unexpected(SsAeadError::io(read_past_block_error()));
  }
  if (!salt_.commit(n)) return std::unexpected(SsAeadError::io(read_past_block_error()));
  if (!salt_.complete()) return {};
  auto cipher = AeadCipher::for_salt(method_, base::view(key_), salt_.bytes());
  if (!cipher) return std::unexpected(SsAeadError::io(cipher.error()));
  server_salt_.assign(salt_.bytes().begin(), salt_.bytes().end());
  key_.wipe();
  chunks_.emplace(std::move(*cipher), kAeadChunkLimit);
  return {};
}

std::expected<void, SsAeadError> AeadDecoder::finish() const {
  if (chunks_ && chunks_->at_boundary()) return {};
  return std::unexpected(SsAeadError::io(early_eof_error()));
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
