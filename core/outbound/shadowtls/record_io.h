#pragma once
// Reading whole records off a transport: the 5-byte header, then exactly
// the body it announces, across as many reads as it takes. Progress is
// kept in the reader, so a read abandoned half way goes on where it was.

#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/shadowtls/records.h"

namespace zelmio::core::outbound::shadowtls {

class RecordReader {
 public:
  enum class Outcome : std::uint8_t { Record, End };

  // Reads until one record is whole. The transport's end before the first
  // byte of a header is End when `end_ok`; anywhere else it is an
  // UnexpectedEof error "unexpected eof".
  base::Task<base::Result<Outcome>> shadowtls_read_record(common::AnyStream& from, bool end_ok);

  // The last whole record, header and body; valid until the next call.
  base::Bytes& record() { return buf_; }
  RecordHeader header() const {
    return parse_header(std::span<const std::uint8_t, kHeaderLen>(buf_.data(), kHeaderLen));
  }
  base::ByteView body() const { return base::ByteView(buf_).subspan(kHeaderLen); }

 private:
  base::Bytes buf_;
  std::size_t have_ = 0;
  bool whole_ = false;
};

// Sends `out` from `pos` on, keeping `pos` current; a write that takes
// nothing is a WriteZero error "failed to write whole data".
base::Task<base::VoidResult> send_pending(common::AnyStream& to, const base::Bytes& out, std::size_t& pos);

}  // namespace zelmio::core::outbound::shadowtls
