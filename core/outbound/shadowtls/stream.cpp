/*
 * Carries a byte stream inside ApplicationData-like records, in a v3 and a v2 form. A write first
 * finishes any record left pending, then frames new data into out_ and sends it; a read pulls
 * records until one yields data, then hands that out piece by piece. Writes use the out_ members
 * and reads the data_ members, so the two directions share only the transport and, in v3, the
 * codec.
 */
#include "core/outbound/shadowtls/stream.h"

#include <algorithm>

namespace zelmio::core::outbound::shadowtls {

namespace {

constexpr std::size_t kV3MaxData = kMaxBodyLen - kV3TagLen;

}  // namespace

base::Task<base::Result<std::optional<std::size_t>>> RecordStreamBase::finish_pending() {
  if (!out_count_) co_return std::nullopt;
  auto sent = co_await send_record(*out_count_);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return *sent;
}

base::Task<base::Result<std::size_t>> RecordStreamBase::send_record(std::size_t count) {
  // Set before the first suspension, so a write abandoned or failed during sending leaves the
  // record marked as pending. It is cleared only once all of out_ has gone.
  out_count_ = count;
  auto sent = co_await send_pending(tcp_, out_, out_pos_);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  out_.clear();
  out_pos_ = 0;
  out_count_.reset();
  co_return count;
}

std::size_t RecordStreamBase::deliver(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - data_pos_);
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(data_pos_), n, buf.begin());
  data_pos_ += n;
  return n;
}

base::Task<base::Result<std::size_t>> ShadowTlsV3Stream::write_some(std::span<const std::uint8_t> data) {
  auto pending = co_await finish_pending();
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  // The new data is not looked at here: if a write of 100 bytes was abandoned, the next call
  // returns 100 for those, and the caller goes on from there.
  if (*pending) co_return **pending;
  if (data.empty()) co_return std::size_t{0};
  data = data.first(std::min(data.size(), kV3MaxData));
  // Encoding moves the running tag, so it happens once per record; a resumed write sends the bytes
  // already in out_.
  if (auto made = codec_.encode(data, out_); !made) co_return std::unexpected(std::move(made.error()));
  co_return co_await send_record(data.size());
}

base::Task<base::Result<std::size_t>> ShadowTlsV3Stream::read_some(std::span<std::uint8_t> buf) {
  // Zero bytes otherwise mean the end of the stream, so an empty buffer is answered before any
  // record is read.
  if (buf.empty()) co_return std::size_t{0};
  // Goes round again after a dropped record or one without data, since returning 0 for it would
  // look like the end.
  while (data_pos_ == data_.size()) {
    auto got = co_await reader_.shadowtls_read_record(tcp_, true);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == RecordReader::Outcome::End) co_return std::size_t{0};
    auto offset = codec_.on_record(reader_.header(), reader_.body());
    if (!offset) co_return std::unexpected(std::move(offset.error()));
    if (!*offset) continue;
    auto body = reader_.body();
    data_.assign(body.begin() + static_cast<std::ptrdiff_t>(**offset), body.end());
    data_pos_ = 0;
  }
  co_return deliver(buf);
}

base::Task<base::Result<std::size_t>> ShadowTlsV2Stream::write_some(std::span<const std::uint8_t> data) {
  auto pending = co_await finish_pending();
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  if (*pending) co_return **pending;
  if (data.empty()) co_return std::size_t{0};
  std::size_t room = kMaxBodyLen - (first_write_ ? kV2TagLen : 0);
  data = data.first(std::min(data.size(), room));
  // The header counts the tag but the caller's count does not: a first write of 10 bytes announces
  // 18 and reports 10.
  append_data_header(out_, data.size() + (first_write_ ? kV2TagLen : 0));
  if (first_write_) {
    out_.insert(out_.end(), tag_.begin(), tag_.end());
    // Cleared once the tag is in out_, not once it is sent; a resumed write sends that same
    // record, so the tag goes in only once.
    first_write_ = false;
  }
  out_.insert(out_.end(), data.begin(), data.end());
  co_return co_await send_record(data.size());
}

base::Task<base::Result<std::size_t>> ShadowTlsV2Stream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  while (data_pos_ == data_.size()) {
    auto got = co_await reader_.shadowtls_read_record(tcp_, true);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == RecordReader::Outcome::End) co_return std::size_t{0};
    if (session_) {
      if (tls_session_takes_record(*session_, reader_.record())) continue;
      // The refused record is not lost: it falls through and becomes the first data.
      session_.reset();
    }
    auto body = reader_.body();
    data_.assign(body.begin(), body.end());
    data_pos_ = 0;
  }
  co_return deliver(buf);
}

bool tls_session_takes_record(tls::ClientConnection& session, base::ByteView record) {
  while (!record.empty()) {
    auto window = session.receive_window();
    // No room counts as a refusal; with an empty window the loop would never advance.
    if (!window || window->empty()) return false;
    std::size_t n = std::min(window->size(), record.size());
    std::copy_n(record.begin(), n, window->begin());
    session.receive_commit(n);
    record = record.subspan(n);
    // A record larger than the window goes in by parts, so a refusal can come after earlier parts
    // were taken. The caller must then drop the session.
    if (!session.process_new_packets()) return false;
    std::uint8_t scratch[4096];
    while (session.read_plaintext(scratch) > 0) {
    }
  }
  return true;
}

}  // namespace zelmio::core::outbound::shadowtls
