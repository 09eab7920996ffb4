#pragma once
// The transports under the TLS client while a ShadowTLS handshake runs.
// Both pass writes to the TCP stream unchanged.
//
// ShadowTlsV3HandshakeStream hands the TLS client one whole record at a time, after
// V3HandshakeFilter has looked at it (and stripped and unmasked a tagged
// one), and keeps what it learnt for the strict check after the handshake.
// ShadowTlsV2HandshakeStream passes reads through and feeds every byte read into a
// running HMAC: its value is the client's proof after the handshake.

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/shadowtls/record_io.h"
#include "core/outbound/shadowtls/records.h"

namespace zelmio::core::outbound::shadowtls {

class ShadowTlsV3HandshakeStream {
 public:
  ShadowTlsV3HandshakeStream(common::AnyStream tcp, base::SecretBytes password)
      : tcp_(std::move(tcp)), filter_(std::move(password)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return tcp_.write_some(data);
  }
  base::Task<base::VoidResult> shutdown_write() { return tcp_.shutdown_write(); }
  void close() { tcp_.close(); }

  const V3HandshakeFilter& filter() const { return filter_; }
  common::AnyStream take_transport() && { return std::move(tcp_); }

 private:
  common::AnyStream tcp_;
  V3HandshakeFilter filter_;
  RecordReader reader_;
  base::Bytes out_;  // the current record as the TLS client gets it
  std::size_t out_pos_ = 0;
};

class ShadowTlsV2HandshakeStream {
 public:
  ShadowTlsV2HandshakeStream(common::AnyStream tcp, HmacSha1 keyed) : tcp_(std::move(tcp)), hmac_(std::move(keyed)) {}

  // The transport's end is an UnexpectedEof error "unexpected eof".
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return tcp_.write_some(data);
  }
  base::Task<base::VoidResult> shutdown_write() { return tcp_.shutdown_write(); }
  void close() { tcp_.close(); }

  // The HMAC of every byte read so far (shadowtls_v2_finish_tag).
  [[nodiscard]] base::Result<crypto::Sha1Digest> finish_tag() const { return hmac_.value(); }
  common::AnyStream take_transport() && { return std::move(tcp_); }

 private:
  common::AnyStream tcp_;
  HmacSha1 hmac_;
};

// No I/O, no failure: the streams take the TCP stream over.
inline ShadowTlsV3HandshakeStream shadowtls_v3_handshake_stream_new(common::AnyStream tcp, base::SecretBytes password) {
  return ShadowTlsV3HandshakeStream(std::move(tcp), std::move(password));
}
inline ShadowTlsV2HandshakeStream shadowtls_v2_handshake_stream_new(common::AnyStream tcp, HmacSha1 keyed) {
  return ShadowTlsV2HandshakeStream(std::move(tcp), std::move(keyed));
}
[[nodiscard]] inline base::Result<crypto::Sha1Digest> shadowtls_v2_finish_tag(const ShadowTlsV2HandshakeStream& stream) {
  return stream.finish_tag();
}

static_assert(base::AsyncStream<ShadowTlsV3HandshakeStream>);
static_assert(base::AsyncStream<ShadowTlsV2HandshakeStream>);

}  // namespace zelmio::core::outbound::shadowtls
