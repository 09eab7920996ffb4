/*
 * The read sides of the two handshake transports. The v3 one buffers a filtered record and deals
 * it out over as many reads as the caller's buffer needs; the v2 one hashes bytes as they pass.
 */
#include "core/outbound/shadowtls/handshake.h"

#include <algorithm>

namespace zelmio::core::outbound::shadowtls {

base::Task<base::Result<std::size_t>> ShadowTlsV3HandshakeStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (out_pos_ == out_.size()) {
    auto got = co_await reader_.shadowtls_read_record(tcp_, false);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // The swap gives the reader the spent buffer, which it clears before its next record.
    out_.swap(reader_.record());
    out_pos_ = 0;
    if (auto seen = filter_.on_record(out_); !seen) co_return std::unexpected(std::move(seen.error()));
  }
  std::size_t n = std::min(buf.size(), out_.size() - out_pos_);
  std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(out_pos_), n, buf.begin());
  out_pos_ += n;
  co_return n;
}

base::Task<base::Result<std::size_t>> ShadowTlsV2HandshakeStream::read_some(std::span<std::uint8_t> buf) {
  // Without this, a zero-byte read would be taken for the transport's end.
  if (buf.empty()) co_return std::size_t{0};
  auto n = co_await tcp_.read_some(buf);
  if (!n) co_return n;
  if (*n == 0) co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(kUnexpectedEofText));
  hmac_.update(buf.first(*n));
  co_return n;
}

}  // namespace zelmio::core::outbound::shadowtls
