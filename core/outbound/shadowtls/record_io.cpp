/*
 * Reads single TLS records and writes whole buffers over a stream that may move fewer bytes than
 * asked. Progress lives in the reader's members and in the caller's pos, not in locals.
 */
#include "core/outbound/shadowtls/record_io.h"

namespace zelmio::core::outbound::shadowtls {

base::Task<base::Result<RecordReader::Outcome>> RecordReader::shadowtls_read_record(common::AnyStream& from,
                                                                                  bool end_ok) {
  if (whole_) {
    buf_.clear();
    have_ = 0;
    whole_ = false;
  }
  buf_.resize(std::max(buf_.size(), kHeaderLen));
  while (true) {
    // First the header, then header plus body: with a 5-byte header and length 100, need goes from
    // 5 to 105. Bytes of the next record stay in the stream.
    std::size_t need = kHeaderLen;
    if (have_ >= kHeaderLen) need += header().length;
    if (have_ == need) break;
    if (buf_.size() < need) buf_.resize(need);
    auto n = co_await from.read_some(std::span<std::uint8_t>(buf_).subspan(have_, need - have_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      // An end is clean only between records.
      if (have_ == 0 && end_ok) {
        buf_.clear();
        co_return Outcome::End;
      }
      co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(kUnexpectedEofText));
    }
    have_ += *n;
  }
  buf_.resize(have_);
  whole_ = true;
  co_return Outcome::Record;
}

base::Task<base::VoidResult> send_pending(common::AnyStream& to, const base::Bytes& out, std::size_t& pos) {
  while (pos < out.size()) {
    auto n = co_await to.write_some(base::ByteView(out).subspan(pos));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::IoErrorKind::WriteZero, std::string(kWriteWholeText));
    pos += *n;
  }
  co_return base::VoidResult{};
}

}  // namespace zelmio::core::outbound::shadowtls
