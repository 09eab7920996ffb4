/*
 * Builds the request header of an AEAD-2022 stream, checks the server's response header, and
 * leaves the chunks after them to seal_chunk and ChunkReader. The first encode sends the prefix
 * that create prepared and a sealed header with the current time; header_sent_ then routes later
 * calls to ordinary chunks. Inbound, commit gathers the response header whole before open_header
 * checks type and time and moves the cipher, nonce counter included, into the reader. The echoed
 * salt is only stored; comparing it with the sent one is up to the caller.
 */
#include "core/outbound/shadowsocks/tcprelay/aead_2022.h"

#include <algorithm>

#include "base/byte_order.h"
#include "core/outbound/shadowsocks/tcprelay/aead.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

namespace {


// An unset clock falls back to base::unix_seconds; an empty reading becomes an error.
base::Result<std::uint64_t> now_seconds(const ShadowsocksTimings& timings) {
  auto now = timings.clock ? timings.clock() : base::unix_seconds();
  if (!now) return std::unexpected(clock_before_epoch_error());
  return *now;
}

}  // namespace

base::IoError clock_before_epoch_error() { return base::IoError::other("SystemTime::now() is before UNIX Epoch!"); }

base::Result<Aead2022Encoder> Aead2022Encoder::create(ShadowsocksMethod method, base::ByteView key,
                                                      base::ByteView salt,
                                                      std::span<const base::SecretBytes> identity_keys,
                                                      ShadowsocksTimings timings) {
  if (!is_aead2022(method)) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " is not AEAD-2022");
  }
  auto cipher = AeadCipher::for_salt(method, key, salt);
  if (!cipher) return std::unexpected(cipher.error());
  base::Bytes prefix;
  bool with_identity = supports_identity_keys(method) && !identity_keys.empty();
  prefix.reserve(salt.size() + (with_identity ? kIdentityHeaderLen * identity_keys.size() : 0));
  prefix.insert(prefix.end(), salt.begin(), salt.end());
  if (with_identity) {
    std::vector<base::Bytes> keys;
    keys.reserve(identity_keys.size());
    for (const auto& k : identity_keys) keys.push_back(k.get());
    auto made = ss2022_make_identity_header(method, keys, key, salt, prefix);
    // The plain copies of the identity keys are wiped before the result is looked at, so the error
    // path clears them too.
    for (auto& k : keys) base::secure_zero(k);
    if (!made) return std::unexpected(made.error());
  }
  return Aead2022Encoder(std::move(*cipher), salt, std::move(prefix), std::move(timings));
}

base::Result<std::size_t> Aead2022Encoder::encode(base::ByteView data, base::Bytes& out) {
  std::size_t m = std::min(data.size(), kAead2022ChunkLimit);
  std::size_t start = out.size();
  if (header_sent_) {
    if (auto ok = seal_chunk(cipher_, data.first(m), out); !ok) return std::unexpected(ok.error());
    return m;
  }
  // Read at the first send, not in create, so a stream that waited before sending still carries a
  // fresh time. Nothing is in out yet, so a failure needs no rollback.
  auto now = now_seconds(timings_);
  if (!now) return std::unexpected(now.error());
  out.reserve(start + prefix_.size() + kFixedHeaderLen + kAeadTagLen + m + kAeadTagLen);
  out.insert(out.end(), prefix_.begin(), prefix_.end());
  // From here 11 header bytes and 16 for the tag are sealed as one block of 27. The length in it
  // replaces the first chunk's length block, and an empty first write still adds a 16-byte payload
  // block.
  std::size_t fixed = out.size();
  out.push_back(kClientStreamType);
  base::append_be64(out, *now);
  base::append_be16(out, m);
  out.resize(out.size() + kAeadTagLen);
  auto sealed = cipher_.seal_next(std::span(out).subspan(fixed));
  if (sealed) {
    std::size_t payload = out.size();
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(m));
    out.resize(out.size() + kAeadTagLen);
    sealed = cipher_.seal_next(std::span(out).subspan(payload));
  }
  if (!sealed) {
    // prefix_ and header_sent_ are untouched, so a later call builds the whole header again.
    out.resize(start);
    return base::fail_other("encrypt failed");
  }
  header_sent_ = true;
  base::Bytes().swap(prefix_);
  return m;
}

base::Result<Aead2022Decoder> Aead2022Decoder::create(ShadowsocksMethod method, base::ByteView key,
                                                      ShadowsocksTimings timings) {
  if (!is_aead2022(method)) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " is not AEAD-2022");
  }
  // A wrong key length is reported here rather than after the server's header has arrived.
  if (key.size() != method_key_len(method)) {
    return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " needs a key of " +
                                                           std::to_string(method_key_len(method)) + " bytes, got " +
                                                           std::to_string(key.size()));
  }
  Aead2022Decoder d(method, key, std::move(timings));
  d.header_.expect(ss2022_response_header_len(method));
  return d;
}

// Runs once, when the header is complete. For method 38 its 59 bytes are a 16-byte salt and a
// 43-byte sealed block: type at 0, time at 1, echoed salt at 9, first length at 25, tag at 27.
std::expected<void, SsAead2022Error> Aead2022Decoder::open_header() {
  auto header = header_.bytes();
  std::size_t salt_len = method_salt_len(method_);
  auto cipher = AeadCipher::for_salt(method_, base::view(key_), header.first(salt_len));
  if (!cipher) return std::unexpected(SsAead2022Error::io(cipher.error()));
  // The cipher has taken over from the key. A failure below leaves chunks_ empty and no key to
  // retry with, so the decoder is spent.
  key_.wipe();
  auto sealed = header.subspan(salt_len);
  if (!cipher->open_next(sealed)) return std::unexpected(SsAead2022Error::decrypt_header_chunk());
  if (sealed[0] != kServerStreamType) {
    return std::unexpected(SsAead2022Error::invalid_stream_type(kServerStreamType, sealed[0]));
  }
  std::uint64_t timestamp = base::load_be64(sealed.subspan(1, 8).data());
  auto now = now_seconds(timings_);
  if (!now) return std::unexpected(SsAead2022Error::io(now.error()));
  auto window = static_cast<std::uint64_t>(timings_.timestamp_window.count());
  // The larger value comes first because unsigned subtraction would wrap. With a window of 30 and
  // a clock at 1000, timestamps 970 and 1030 pass and 969 fails.
  std::uint64_t skew = timestamp >= *now ? timestamp - *now : *now - timestamp;
  if (skew > window) return std::unexpected(SsAead2022Error::invalid_timestamp(timestamp, *now));
  auto echoed = sealed.subspan(9, salt_len);
  request_salt_.emplace(echoed.begin(), echoed.end());
  // The first chunk has no length block: its length closes the header.
  std::size_t first_len = base::load_be16(sealed.subspan(9 + salt_len, 2).data());
  // The cipher moves on rather than being made anew, so its nonce counter continues after the
  // header block.
  chunks_.emplace(std::move(*cipher), kAead2022ChunkLimit);
  chunks_->await_payload(first_len);
  return {};
}

namespace {

SsAead2022Error aead2022_fault(ChunkReader::Fault fault) {
  switch (fault) {
    case ChunkReader::Fault::DecryptLength: return SsAead2022Error::decrypt_length();
    case ChunkReader::Fault::DecryptData: return SsAead2022Error::decrypt_data();
    case ChunkReader::Fault::TooLong:  // no 16-bit length exceeds the limit
    case ChunkReader::Fault::None:
    case ChunkReader::Fault::ReadPastBlock: break;
  }
  return SsAead2022Error::io(read_past_block_error());
}

}  // namespace

std::expected<void, SsAead2022Error> Aead2022Decoder::commit(std::size_t n) {
  if (chunks_) {
    if (auto fault = chunks_->commit(n); fault != ChunkReader::Fault::None) {
      return std::unexpected(aead2022_fault(fault));
    }
    return {};
  }
  if (!header_.commit(n)) return std::unexpected(SsAead2022Error::io(read_past_block_error()));
  if (!header_.complete()) return {};
  return open_header();
}

std::expected<std::size_t, SsAead2022Error> Aead2022Decoder::take(std::span<std::uint8_t> out) {
  if (!chunks_) return 0;
  auto taken = chunks_->take(out);
  if (taken.fault != ChunkReader::Fault::None) return std::unexpected(aead2022_fault(taken.fault));
  return taken.n;
}

std::expected<void, SsAead2022Error> Aead2022Decoder::finish() const {
  if (!chunks_) {
    // With method 38, an end after 20 bytes gives header_too_short(59, 20), while an end before
    // the first byte passes.
    if (header_.filled() == 0) return {};
    return std::unexpected(SsAead2022Error::header_too_short(header_.size(), header_.filled()));
  }
  if (chunks_->at_boundary()) return {};
  return std::unexpected(SsAead2022Error::io(early_eof_error()));
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
