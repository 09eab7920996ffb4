/*
 * Turns plaintext into sealed chunks and back, working on memory alone. Outbound, encode puts the
 * salt before the first chunk and leaves the sealing to seal_chunk. Inbound, the caller cycles
 * through take, read_space and commit: AeadDecoder gathers the salt, derives its cipher from it
 * and from then on passes these calls to a ChunkReader. Blocks must be sealed and opened in wire
 * order, because the nonce counter moves with them. A fault in the reader is sticky, so a broken
 * stream delivers nothing more.
 */
#include "core/outbound/shadowsocks/tcprelay/aead.h"

#include <algorithm>
#include <cstring>

namespace zelmio::core::outbound::shadowsocks::tcprelay {

// A chunk costs 34 bytes beyond its data: 100 bytes become an 18-byte length block and a 116-byte
// payload block.
base::VoidResult seal_chunk(AeadCipher& cipher, base::ByteView data, base::Bytes& out) {
  std::size_t start = out.size();
  // Room for both blocks at once, so the buffer grows once per chunk at most.
  out.reserve(start + kLengthBlockLen + data.size() + kAeadTagLen);
  base::append_be16(out, data.size());
  // Leaves 16 bytes behind the length for the tag, as seal_next works on the whole block in place.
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

// Callers loop on the returned count: 20000 bytes go out as 16383 and then 3617.
base::Result<std::size_t> AeadEncoder::encode(base::ByteView data, base::Bytes& out) {
  std::size_t m = std::min(data.size(), kAeadChunkLimit);
  std::size_t start = out.size();
  if (!salt_sent_) out.insert(out.end(), salt_.begin(), salt_.end());
  if (auto ok = seal_chunk(cipher_, data.first(m), out); !ok) {
    // seal_chunk cuts back only to its own start, which lies after the salt. Dropping the salt
    // here too matches salt_sent_, which is still false, so a later call puts the salt in again.
    out.resize(start);
    return std::unexpected(ok.error());
  }
  salt_sent_ = true;
  return m;
}

namespace {

// Several chunks of the largest size fit, so one read can bring many.
std::size_t receive_capacity(std::size_t max_len) {
  // With a limit of 16383 two full chunks need 32834 bytes and 64 KiB wins; with 65535 they need
  // 131138, which becomes the size.
  return std::max<std::size_t>(64 * 1024, 2 * (kLengthBlockLen + max_len + kAeadTagLen));
}

}  // namespace

// What a quiet connection reads into: a few small chunks.
constexpr std::size_t kSmallReceive = 2048;

ChunkReader::ChunkReader(AeadCipher cipher, std::size_t max_len)
    : cipher_(std::move(cipher)), max_len_(max_len), full_capacity_(receive_capacity(max_len)) {}

// Must not run while Delivering, since pos_ is not carried over to the new buffer. The new size
// must hold the kept bytes; read_space shrinks only when none are left.
void ChunkReader::resize_buffer(std::size_t size) {
  std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[size]);  // no pages touched before a read fills them
  std::size_t kept = buffered();
  if (kept > 0) std::memcpy(next.get(), buf_.get() + begin_, kept);
  buf_ = std::move(next);
  capacity_ = size;
  begin_ = 0;
  end_ = kept;
}

void ChunkReader::await_payload(std::size_t len) {
  state_ = State::AwaitPayload;
  payload_len_ = len;
}

// Expects take to have given 0 first: less than one block is then buffered, so block_len() -
// buffered() cannot wrap. While Delivering nothing may move, as pos_ points into the buffer.
std::span<std::uint8_t> ChunkReader::read_space() {
  if (state_ == State::Delivering || fault_ != Fault::None) return {};
  const std::size_t small = std::min(kSmallReceive, full_capacity_);
  // A read that filled its room says more is coming; a block that the small
  // buffer cannot hold needs the full one.
  const bool needs_full = last_read_full_ || block_len() > small;
  if (begin_ == end_) {
    // Everything is handed out: a stream that went quiet goes back to the
    // small buffer.
    begin_ = end_ = 0;
    std::size_t want = needs_full ? full_capacity_ : small;
    if (!buf_ || capacity_ != want) resize_buffer(want);
  } else if (capacity_ < full_capacity_ && needs_full) {
    resize_buffer(full_capacity_);
  } else if (capacity_ - end_ < block_len() - buffered() || capacity_ - end_ < capacity_ / 4) {
    // The start of a block waits at the end: move it to the front so that
    // the rest of it, and what follows, fit one read.
    std::memmove(buf_.get(), buf_.get() + begin_, buffered());
    // The move also happens when under a quarter is free, such as 500 bytes of 2048, so that reads
    // do not get tiny.
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, capacity_ - end_};
}

ChunkReader::Fault ChunkReader::commit(std::size_t n) {
  if (state_ == State::Delivering || !buf_ || n > capacity_ - end_) return Fault::ReadPastBlock;
  last_read_full_ = n == capacity_ - end_;
  end_ += n;
  return Fault::None;
}

bool ChunkReader::open_block() {
  std::size_t len = block_len();
  if (fault_ != Fault::None || buffered() < len) return false;
  std::span<std::uint8_t> block(buf_.get() + begin_, len);
  if (state_ == State::AwaitLength) {
    if (!cipher_.open_next(block)) {
      fault_ = Fault::DecryptLength;
      return false;
    }
    // Opened in place, so the first two bytes of the block are plaintext now. The length is stored
    // before the limit check because the error for a refused chunk reports it.
    payload_len_ = base::load_be16(block.data());
    begin_ += len;
    if (payload_len_ > max_len_) {
      fault_ = Fault::TooLong;
      return false;
    }
    state_ = State::AwaitPayload;
    return true;
  }
  if (!cipher_.open_next(block)) {
    fault_ = Fault::DecryptData;
    return false;
  }
  ++opened_chunks_;
  pos_ = begin_;
  begin_ += len;
  // An empty chunk has nothing to deliver, so the loop in take goes straight on to the next
  // length.
  state_ = payload_len_ == 0 ? State::AwaitLength : State::Delivering;
  return true;
}

// With chunks of 10 and 20 bytes buffered and room for 25, this copies 10, opens the second,
// copies 15 and stays Delivering with 5 left.
ChunkReader::Taken ChunkReader::take(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size()) {
    if (state_ == State::Delivering) {
      // The payload ends where its tag starts, just before begin_.
      std::size_t left = begin_ - kAeadTagLen - pos_;
      std::size_t n = std::min(out.size() - copied, left);
      std::memcpy(out.data() + copied, buf_.get() + pos_, n);
      pos_ += n;
      copied += n;
      if (n == left) state_ = State::AwaitLength;
      continue;
    }
    if (!open_block()) break;
  }
  // A fault met after some bytes were copied waits: the next call finds fault_ set, copies nothing
  // and reports it.
  if (copied == 0) return {0, fault_};
  return {copied, Fault::None};
}

bool ChunkReader::at_boundary() const {
  return fault_ == Fault::None &&
         (state_ == State::Delivering || (state_ == State::AwaitLength && buffered() == 0));
}

base::Result<AeadDecoder> AeadDecoder::create(ShadowsocksMethod method, base::ByteView key) {
  if (method_family(method) != MethodFamily::Aead) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " is not AEAD");
  }
  // Checked now because the cipher is built only once the salt is in.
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

namespace {

SsAeadError aead_fault(ChunkReader::Fault fault, std::size_t length) {
  switch (fault) {
    case ChunkReader::Fault::DecryptLength: return SsAeadError::decrypt_length();
    case ChunkReader::Fault::DecryptData: return SsAeadError::decrypt_data();
    case ChunkReader::Fault::TooLong: return SsAeadError::data_too_long(length);
    case ChunkReader::Fault::None:
    case ChunkReader::Fault::ReadPastBlock: break;
  }
  return SsAeadError::io(read_past_block_error());
}

}  // namespace

std::expected<void, SsAeadError> AeadDecoder::commit(std::size_t n) {
  if (chunks_) {
    if (auto fault = chunks_->commit(n); fault != ChunkReader::Fault::None) {
      return std::unexpected(aead_fault(fault, chunks_->length()));
    }
    return {};
  }
  if (!salt_.commit(n)) return std::unexpected(SsAeadError::io(read_past_block_error()));
  if (!salt_.complete()) return {};
  auto cipher = AeadCipher::for_salt(method_, base::view(key_), salt_.bytes());
  if (!cipher) return std::unexpected(SsAeadError::io(cipher.error()));
  server_salt_.assign(salt_.bytes().begin(), salt_.bytes().end());
  // Wiped only after the cipher is made from it. Filling chunks_ then switches read_space, commit
  // and take to the reader; salt_ offered room for the salt alone, so no chunk byte has to be
  // carried over.
  key_.wipe();
  chunks_.emplace(std::move(*cipher), kAeadChunkLimit);
  return {};
}

std::expected<std::size_t, SsAeadError> AeadDecoder::take(std::span<std::uint8_t> out) {
  if (!chunks_) return 0;
  auto taken = chunks_->take(out);
  if (taken.fault != ChunkReader::Fault::None) return std::unexpected(aead_fault(taken.fault, chunks_->length()));
  return taken.n;
}

std::expected<void, SsAeadError> AeadDecoder::finish() const {
  // An end before the full salt is an error, even with no byte received.
  if (chunks_ && chunks_->at_boundary()) return {};
  return std::unexpected(SsAeadError::io(early_eof_error()));
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
