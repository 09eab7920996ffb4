/*
 * Buffers received bytes for the deframer and builds outgoing records. On input,
 * deframer_buffer_read obtains a window, lets the transport fill it and commits the count; discard
 * later drops consumed bytes from the front. On output, a payload starts with room for the header,
 * is extended with plaintext chunks, and gets its header filled in last by encode_outbound_record.
 */
#include "tls/msgs/record.h"

#include <algorithm>
#include <cstring>

namespace zelmio::tls {

void DeframerBuffer::discard(std::size_t n) {
  // Emptying the buffer resets start, which avoids a memmove later.
  if (n >= used) {
    start = 0;
    used = 0;
    return;
  }
  start += n;
  used -= n;
}

base::Result<std::span<std::uint8_t>> deframer_buffer_window(DeframerBuffer& b, bool joining_handshake) {
  std::size_t limit = joining_handshake ? kMaxJoinedHandshake : kMaxReceiveBuffered;
  if (b.used >= limit) return base::fail(base::IoErrorKind::InvalidData, "message buffer full");
  std::size_t want = std::min(b.read_step, limit - b.used);
  // Free tail space is used first, then the gap at the front, and growth comes last. With size
  // 600, start 300, used 200 and want 200, the tail is 100, so the data slides down and leaves 400
  // without growing. Sliding or growing invalidates earlier spans into the buffer.
  if (b.buf.size() - b.start - b.used < want) {
    if (b.start > 0) {
      std::memmove(b.buf.data(), b.buf.data() + b.start, b.used);
      b.start = 0;
    }
    if (b.buf.size() < b.used + want) {
      // Exactly what is needed: the vector's own growth would overshoot
      // the bound by half.
      b.buf.reserve(b.used + want);
      b.buf.resize(b.used + want);
    }
  }
  // May exceed want when the buffer is already large, but never passes the limit.
  std::size_t room = std::min(b.buf.size() - b.start - b.used, limit - b.used);
  b.last_window = room;
  return std::span<std::uint8_t>(b.buf).subspan(b.start + b.used, room);
}

void deframer_buffer_commit(DeframerBuffer& b, std::size_t n) {
  n = std::min(n, b.buf.size() - b.start - b.used);
  b.used += n;
  // A transport that filled the whole window has more: ask for more next time.
  if (n > 0 && n == b.last_window && b.read_step < kMaxReadStep) b.read_step *= 2;
}

base::Result<std::size_t> deframer_buffer_read(DeframerBuffer& b, TlsReader& reader, bool joining_handshake) {
  auto window = deframer_buffer_window(b, joining_handshake);
  if (!window) return std::unexpected(window.error());
  auto n = reader.read(*window);
  // Errors, would-block included, return before the commit, so the buffered bytes stay as they
  // were.
  if (!n) return n;
  deframer_buffer_commit(b, *n);
  return *n;
}

std::size_t PlaintextChunks::size() const {
  if (const auto* single = std::get_if<base::ByteView>(&form)) return single->size();
  const auto& m = std::get<Multiple>(form);
  return m.end - m.start;
}

void PlaintextChunks::copy_to(std::span<std::uint8_t> out) const {
  if (const auto* single = std::get_if<base::ByteView>(&form)) {
    if (!single->empty()) std::memcpy(out.data(), single->data(), single->size());
    return;
  }
  const auto& m = std::get<Multiple>(form);
  std::size_t offset = 0;  // of the slice's first byte in the concatenation
  std::size_t written = 0;
  for (base::ByteView slice : m.slices) {
    std::size_t slice_end = offset + slice.size();
    // Clips the range to this slice. With slices of 4 and 6 bytes and the range 3 to 7, the first
    // gives 1 byte and the second 3. The caller's out must hold size() bytes.
    std::size_t from = std::max(offset, m.start);
    std::size_t to = std::min(slice_end, m.end);
    if (from < to && !slice.empty()) {
      std::memcpy(out.data() + written, slice.data() + (from - offset), to - from);
      written += to - from;
    }
    offset = slice_end;
    if (offset >= m.end) break;
  }
}

RecordPayload record_payload_with_capacity(std::size_t n) {
  RecordPayload p;
  p.bytes.reserve(kRecordHeaderLen + n);
  // Zeroed space for the header, so the record can be completed in place without shifting the
  // payload.
  p.bytes.resize(kRecordHeaderLen, 0);
  return p;
}

void record_payload_extend(RecordPayload& payload, const PlaintextChunks& chunks) {
  std::size_t at = payload.bytes.size();
  payload.bytes.resize(at + chunks.size());
  chunks.copy_to(std::span<std::uint8_t>(payload.bytes).subspan(at));
}

base::Bytes encode_outbound_record(OutboundRecord&& record) {
  base::Bytes out = std::move(record.payload.bytes);
  // The header is excluded: 300 payload bytes give 0x012C, written as 01 2C. The length must fit
  // in 16 bits, and the header space must already be present.
  std::size_t length = out.size() - kRecordHeaderLen;
  auto version = code_of(record.version);
  out[0] = code_of(record.type);
  out[1] = static_cast<std::uint8_t>(version >> 8);
  out[2] = static_cast<std::uint8_t>(version);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
  return out;
}

}  // namespace zelmio::tls
