#pragma once
// The Shadowsocks TCP client stream over any transport (plain TCP, the HTTP
// obfuscation, ShadowTLS): the codec of crypto_io.h driven by coroutines.
//
// A write completes only once its whole output (salt, chunks) is on the
// transport, so there is never anything to flush; a write abandoned half way
// keeps its output, and the next write goes on with it and reports what the
// abandoned one had taken. Reads and writes keep separate state, so a relay
// may have one of each in flight. Shutting down half-closes the transport
// without a closing chunk: the server sees the end right after the last
// complete chunk.

#include <optional>
#include <span>

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/shadowsocks/config.h"
#include "core/outbound/shadowsocks/tcprelay/crypto_io.h"

namespace zelmio::core::outbound::shadowsocks::tcprelay {

template <base::AsyncStream T>
class ShadowsocksClientStream {
 public:
  ShadowsocksClientStream(T transport, ShadowsocksClientCodec codec)
      : transport_(std::move(transport)), codec_(std::move(codec)) {}

  // Reads plaintext of the server's response; 0 is its end. A buffer of 0
  // bytes reads nothing and returns 0.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    return read_some_via(buf, [this](std::span<std::uint8_t> b) { return transport_.read_some(b); });
  }
  // read_some with `read` (a callable that reads transport bytes into a
  // buffer, as the transport's read_some does) taking the transport's part:
  // for a caller that waits on the transport's socket in its own way.
  template <class Read>
  base::Task<base::Result<std::size_t>> read_some_via(std::span<std::uint8_t> buf, Read read) {
    if (buf.empty()) co_return std::size_t{0};
    auto n = co_await read_decoded(buf, read);
    if (!n) co_return n;
    if (auto ok = codec_.verify_salt_echo(); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return n;
  }

  // Takes bytes of the client's data. The first write sends the request
  // header (the target address) with it and counts the whole slice; an empty
  // first write sends the header alone and returns 0. Later writes take at
  // most one chunk (16383 bytes for AEAD, 65535 for AEAD-2022).
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    for (;;) {
      while (out_pos_ < out_.size()) {
        auto n = co_await transport_.write_some(std::span<const std::uint8_t>(out_).subspan(out_pos_));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(base::kWriteZeroText));
        out_pos_ += *n;
      }
      out_.clear();  // keeps its capacity for the next chunk
      out_pos_ = 0;
      if (done_) {
        std::size_t taken = *done_;
        done_.reset();
        co_return taken;
      }
      if (codec_.writes_plain()) co_return co_await transport_.write_some(data);
      auto step = codec_.encode(data, out_);
      if (!step) co_return std::unexpected(std::move(step.error()));
      if (step->complete) done_ = step->taken;
    }
  }

  base::Task<base::VoidResult> shutdown_write() { return transport_.shutdown_write(); }
  void close() { transport_.close(); }

  T& transport() { return transport_; }
  ShadowsocksClientCodec& codec() { return codec_; }

 private:
  template <class Read>
  base::Task<base::Result<std::size_t>> read_decoded(std::span<std::uint8_t> buf, Read& read) {
    for (;;) {
      auto taken = codec_.take(buf);
      if (!taken || *taken > 0) co_return taken;
      if (codec_.reads_direct()) {
        auto n = co_await read(buf);
        if (!n || *n == 0) co_return n;
        if (auto ok = codec_.decrypt_in_place(buf.first(*n)); !ok) co_return std::unexpected(std::move(ok.error()));
        co_return n;
      }
      auto space = codec_.read_space();
      auto n = co_await read(space);
      if (!n) co_return n;
      if (*n == 0) {
        if (auto ok = codec_.finish(); !ok) co_return std::unexpected(std::move(ok.error()));
        co_return std::size_t{0};
      }
      if (auto ok = codec_.commit(*n); !ok) co_return std::unexpected(std::move(ok.error()));
    }
  }

  T transport_;
  ShadowsocksClientCodec codec_;
  base::Bytes out_;           // wire bytes of the current write
  std::size_t out_pos_ = 0;   // how many of them the transport took
  std::optional<std::size_t> done_;  // what the current write reports once out_ is sent
};

// The stream for one connection to `target` through a line's server; no I/O.
// Fails only on a key of the wrong length for the method or a failing random
// source.
template <base::AsyncStream T>
[[nodiscard]] base::Result<ShadowsocksClientStream<T>> ss_crypto_stream_new(T transport, const ShadowsocksServerConfig& config,
                                                               common::Address target,
                                                               ShadowsocksTimings timings = {}) {
  auto codec = ShadowsocksClientCodec::create(config, std::move(target), std::move(timings));
  if (!codec) return std::unexpected(std::move(codec.error()));
  return ShadowsocksClientStream<T>(std::move(transport), std::move(*codec));
}

}  // namespace zelmio::core::outbound::shadowsocks::tcprelay
