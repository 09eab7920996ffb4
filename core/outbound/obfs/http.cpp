/*
 * Builds the first request and picks the server's reply head apart, without doing I/O. A prepared
 * head stops right after "Sec-Websocket-Key: "; finishing it copies that text and appends the key,
 * the length, the blank line and the payload, so one prepared head can be finished more than once.
 * On the reply side the caller alternates read_space and commit until the blank line turns up,
 * then drains with take whatever was read beyond it.
 */
#include "core/outbound/obfs/http.h"

#include <array>

#include "base/byte_order.h"
#include "base/clock.h"

namespace zelmio::core::outbound::obfs {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Where char is signed, bytes of 0x80 and up are negative; without the cast they would count
    // as below 0x20 and UTF-8 names would be refused.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

base::Result<std::uint32_t> random_u32() {
  std::array<std::uint8_t, 4> b;
  if (!base::fill_random(b)) return base::fail_other("random source failed");
  return base::load_be32(b.data());
}

}  // namespace

base::Result<ObfsHttpRequestHead> ObfsHttpRequestHead::prepare(std::string_view host, std::string_view path) {
  if (has_control_char(host) || has_control_char(path)) {
    return base::fail(base::IoErrorKind::InvalidInput, "obfs host or path holds a control character");
  }
  auto minor = random_u32();
  if (!minor) return std::unexpected(minor.error());
  auto patch = random_u32();
  if (!patch) return std::unexpected(patch.error());
  std::string head;
  head.reserve(kRequestHeadCapacity);
  head += "GET ";
  head += path.empty() ? std::string_view("/") : path;
  head += " HTTP/1.1\r\nHost: ";
  head += host;
  head += "\r\nUser-Agent: curl/7.";
  // The remainder is 0 to 50 and the low bit of the second draw is 0 or 1, so the agent lies
  // between curl/7.0.0 and curl/7.50.1.
  head += std::to_string(*minor % 51);
  head += ".";
  head += std::to_string(*patch & 1);
  head += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-Websocket-Key: ";
  return ObfsHttpRequestHead(std::move(head));
}

base::Result<base::Bytes> ObfsHttpRequestHead::finish(base::ByteView data) const {
  std::array<std::uint8_t, 16> key;
  if (!base::fill_random(key)) return base::fail_other("random source failed");
  return finish_with_key(key, data);
}

base::Bytes ObfsHttpRequestHead::finish_with_key(std::span<const std::uint8_t, 16> key, base::ByteView data) const {
  // 22 URL-safe characters for 16 bytes, then the padding a standard key has.
  std::string tail = base::base64_encode_unpadded(key, base::Base64Alphabet::UrlSafe);
  tail += "==\r\nContent-Length: ";
  tail += std::to_string(data.size());
  tail += kBlankLine;
  base::Bytes out;
  out.reserve(head_.size() + tail.size() + data.size());
  out.insert(out.end(), head_.begin(), head_.end());
  out.insert(out.end(), tail.begin(), tail.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<std::span<std::uint8_t>> ObfsHttpResponseHead::read_space() {
  // An empty span must not reach the transport: a read of 0 bytes would look to commit like the
  // end of the stream.
  if (filled_ == buf_.size()) return base::fail_other(std::string(kResponseTooLargeText));
  return std::span(buf_).subspan(filled_);
}

base::VoidResult ObfsHttpResponseHead::commit(std::size_t n) {
  if (n == 0) return base::fail_other(std::string(kResponseTooShortText));
  if (n > buf_.size() - filled_) return base::fail(base::IoErrorKind::InvalidInput, "read past the head buffer");
  filled_ += n;
  // The whole buffer again: the blank line may straddle two reads.
  auto text = base::as_text(base::ByteView(buf_).first(filled_));
  auto at = text.find(kBlankLine);
  if (at == std::string_view::npos) return {};
  done_ = true;
  // For "a\r\n\r\nok" the blank line is at 1, so pos_ becomes 5 while filled_ is 7, and take has 2
  // bytes to hand over.
  pos_ = at + kBlankLine.size();
  // Swapping with an empty buffer releases the memory, which clear() would not. From here pos_
  // equals filled_, so take returns 0 before it touches the empty buffer.
  if (pos_ == filled_) base::Bytes().swap(buf_);
  return {};
}

std::size_t ObfsHttpResponseHead::take(std::span<std::uint8_t> out) {
  if (!done_ || pos_ >= filled_) return 0;
  std::size_t n = std::min(out.size(), filled_ - pos_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  if (pos_ == filled_) base::Bytes().swap(buf_);
  return n;
}

}  // namespace zelmio::core::outbound::obfs
