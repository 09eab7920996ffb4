#pragma once
// ShadowTLS data streams: after the handshake, the line's Shadowsocks
// stream travels in records that look like TLS 1.2 ApplicationData
// (17 03 03, length, body) on the same TCP connection; TLS does not
// protect them.
//
// v3 tags every record in both directions with a running 4-byte HMAC tag;
// a server record with a wrong tag fails the read with InvalidData
// "appdata verify failed". Late records of the camouflage server that
// carry the handshake HMAC's tag are dropped until the first one that
// does not. v2 puts an 8-byte tag in front of the client's first record
// only; the server's records go to the handshake's TLS session until it
// refuses one, and from then on every record body is data.
//
// Each write sends the data as one record (at most 65531 bytes in v3,
// 65527 in the first v2 record and 65535 later; the rest is left to the
// next write) and counts it once the whole record is out. A write
// abandoned half way keeps its record: the next write finishes it and
// reports its count. An empty write sends nothing. Reads deliver one
// record's data over as many reads as the caller's buffers need; the
// server's end between records is the end of the stream, inside a record
// an UnexpectedEof "unexpected eof". One read and one write may be in
// flight at the same time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/shadowtls/record_io.h"
#include "core/outbound/shadowtls/records.h"
#include "tls/client/conn.h"

namespace zelmio::core::outbound::shadowtls {

// The part both forms share: the transport, the pending record of a write
// and the data of the last record read.
class RecordStreamBase {
 public:
  explicit RecordStreamBase(common::AnyStream tcp) : tcp_(std::move(tcp)) {}

  base::Task<base::VoidResult> shutdown_write() { return tcp_.shutdown_write(); }
  void close() { tcp_.close(); }

 protected:
  // Sends what an abandoned write left, then reports its count; nothing
  // when no record is pending.
  base::Task<base::Result<std::optional<std::size_t>>> finish_pending();
  // Sends out_ whole, then reports `count`.
  base::Task<base::Result<std::size_t>> send_record(std::size_t count);
  // Copies pending data into buf; 0 when none is left.
  std::size_t deliver(std::span<std::uint8_t> buf);

  common::AnyStream tcp_;
  RecordReader reader_;
  base::Bytes data_;  // data of the last record read
  std::size_t data_pos_ = 0;
  base::Bytes out_;
  std::size_t out_pos_ = 0;
  std::optional<std::size_t> out_count_;
};

class ShadowTlsV3Stream : public RecordStreamBase {
 public:
  ShadowTlsV3Stream(common::AnyStream tcp, V3DataCodec codec)
      : RecordStreamBase(std::move(tcp)), codec_(std::move(codec)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data);

 private:
  V3DataCodec codec_;
};

class ShadowTlsV2Stream : public RecordStreamBase {
 public:
  ShadowTlsV2Stream(common::AnyStream tcp, std::unique_ptr<tls::ClientConnection> session,
                    std::array<std::uint8_t, kV2TagLen> tag)
      : RecordStreamBase(std::move(tcp)), session_(std::move(session)), tag_(tag) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data);

 private:
  std::unique_ptr<tls::ClientConnection> session_;  // dropped at its first refusal
  std::array<std::uint8_t, kV2TagLen> tag_;
  bool first_write_ = true;
};

// No I/O, no failure: the streams take the TCP stream over.
inline ShadowTlsV3Stream shadowtls_v3_stream_new(common::AnyStream tcp, V3DataCodec codec) {
  return ShadowTlsV3Stream(std::move(tcp), std::move(codec));
}
inline ShadowTlsV2Stream shadowtls_v2_stream_new(common::AnyStream tcp, std::unique_ptr<tls::ClientConnection> session,
                                                 std::array<std::uint8_t, kV2TagLen> tag) {
  return ShadowTlsV2Stream(std::move(tcp), std::move(session), tag);
}

// Whether the TLS session takes the whole record (header and body) as one
// of its own; any plaintext or message in it is dropped. A refusal leaves
// the session unusable.
bool tls_session_takes_record(tls::ClientConnection& session, base::ByteView record);

static_assert(base::AsyncStream<ShadowTlsV3Stream>);
static_assert(base::AsyncStream<ShadowTlsV2Stream>);

}  // namespace zelmio::core::outbound::shadowtls
