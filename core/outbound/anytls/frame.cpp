/*
 * Builds and takes apart the bytes that AnyTLS sends inside TLS. Outgoing data is appended to a
 * byte vector: the authentication record goes first and without a frame header, then the opening
 * frames packed into one buffer. Incoming bytes gather in FrameReader, whose free_space, commit
 * and next share one buffer where begin_ <= end_ <= buf_.size() holds and the unread bytes lie
 * between the two offsets. Padding lengths come from the scheme passed in by the caller.
 */
#include "core/outbound/anytls/frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"

namespace zelmio::core::outbound::anytls {

AnyTlsCommand command_from_code(std::uint8_t code) {
  // The range check keeps the cast on named enumerators; code 0 takes the other branch and still
  // ends up as Waste.
  return code >= 1 && code <= 10 ? static_cast<AnyTlsCommand>(code) : AnyTlsCommand::Waste;
}

void anytls_frame_encode(AnyTlsCommand command, std::uint32_t stream_id, base::ByteView data, base::Bytes& out) {
  auto len = static_cast<std::uint16_t>(data.size());
  out.push_back(static_cast<std::uint8_t>(command));
  // Highest byte first: stream id 1 is written as 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(stream_id >> shift));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), data.begin(), data.begin() + len);
}

// Moves unread bytes to the front before it considers growing. With a 4096-byte buffer, begin_
// 4000, end_ 4090 and min 64, only 6 bytes are free; the 90 unread bytes move down and 4006 become
// free, so no resize follows. Either step invalidates data views and spans given out earlier.
std::span<std::uint8_t> FrameReader::free_space(std::size_t min) {
  if (begin_ > 0 && buf_.size() - end_ < min) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < min) buf_.resize(std::max(buf_.size() + std::max<std::size_t>(min, 64), end_ + min));
  return std::span(buf_).subspan(end_);
}

// Clamped so that end_ cannot pass the buffer, whatever count the caller reports.
void FrameReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

void FrameReader::append(base::ByteView bytes) {
  auto room = free_space(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  commit(bytes.size());
}

std::optional<FrameView> FrameReader::next() {
  // The length sits in header bytes 5 and 6, so it can be read only once the whole header is here.
  if (end_ - begin_ < kFrameHeaderLen) return std::nullopt;
  const std::uint8_t* h = buf_.data() + begin_;
  // Bytes 01 2C give 300, so the frame is taken once 307 bytes are buffered; until then nothing is
  // consumed and a later call starts again at the same header.
  std::size_t len = (std::size_t{h[5]} << 8) | h[6];
  if (end_ - begin_ < kFrameHeaderLen + len) return std::nullopt;
  FrameView f{command_from_code(h[0]),
              (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4],
              base::ByteView(h + kFrameHeaderLen, len)};
  begin_ += kFrameHeaderLen + len;
  if (begin_ == end_) begin_ = end_ = 0;  // the view stays valid: nothing moves until the next fill
  return f;
}

base::Bytes anytls_send_auth(std::string_view password, const PaddingScheme& scheme) {
  base::Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  auto sizes = padding_sizes(scheme, 0);
  std::size_t n = !sizes.empty() && sizes.front() >= 0 && sizes.front() <= kMaxPaddingSize
                      ? static_cast<std::size_t>(sizes.front())
                      : 0;
  // The padding length follows the 32 digest bytes, which puts the padding at offset 34. A first
  // size of 30 gives 00 1E and a record of 64 bytes; with no usable size, N is 0 and the record
  // ends here.
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.resize(34 + n);
  if (n > 0 && !base::fill_random(std::span(out).subspan(34))) std::abort();
  return out;
}

std::string anytls_settings_text(std::string_view client, const PaddingScheme& scheme) {
  AnyTlsStringMap map;
  plugin_opts_insert(map, "v", "2");
  plugin_opts_insert(map, "client", client);
  plugin_opts_insert(map, "padding-md5", scheme.md5);
  std::string text;
  for (const auto& [key, value] : map) {
    // The separator goes before each entry but the first, so the text has no trailing newline.
    if (!text.empty()) text += '\n';
    text += key + "=" + value;
  }
  return text;
}

std::expected<base::Bytes, common::AddressError> anytls_start_stream(std::string_view client,
                                                                     const PaddingScheme& scheme,
                                                                     const common::Address& target) {
  base::Bytes address;
  // Encoding the address first means a refused target returns before any frame is built.
  if (auto w = common::write_address(target, address); !w) return std::unexpected(w.error());
  base::Bytes out;
  auto settings = anytls_settings_text(client, scheme);
  anytls_frame_encode(AnyTlsCommand::Settings, kSettingsStreamId, base::as_bytes(settings), out);
  anytls_frame_encode(AnyTlsCommand::Syn, kDataStreamId, {}, out);
  anytls_frame_encode(AnyTlsCommand::Psh, kDataStreamId, address, out);
  auto sizes = padding_sizes(scheme, 1);
  std::size_t waste = !sizes.empty() && sizes.front() > 0 ? static_cast<std::size_t>(sizes.front()) : 0;
  base::Bytes zeros(waste);
  // Sent even when waste is 0, as a bare 7-byte header; a size of 250 makes it 257 bytes.
  anytls_frame_encode(AnyTlsCommand::Waste, kDataStreamId, zeros, out);
  return out;
}

}  // namespace zelmio::core::outbound::anytls
