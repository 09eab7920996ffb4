#pragma once
// HTTP obfuscation: the connection to a line's server dressed as an HTTP/1.1
// WebSocket upgrade. The first write goes out behind a request head, the
// server's first data comes back behind a response head, and after the two
// heads every byte passes unchanged. The stream owns its request head from
// start to end: it is prepared here, from checked texts, when the stream is
// made, and finished with the first write.
//
// The head logic is sans I/O (ObfsHttpRequestHead, ObfsHttpResponseHead);
// ObfsHttpStream only moves bytes between them and the transport. It has no
// flush and no shutdown of its own: shutting down half-closes the transport,
// and a head still pending is then never sent.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"

namespace zelmio::core::outbound::obfs {

inline constexpr std::size_t kResponseHeadCapacity = 1024;
inline constexpr std::size_t kRequestHeadCapacity = 256;
inline constexpr std::string_view kResponseTooLargeText = "obfs response too large";
inline constexpr std::string_view kResponseTooShortText = "obfs response too short";

// The request head up to the WebSocket key: request line, Host, a curl
// User-Agent with random minor numbers, Upgrade and Connection.
class ObfsHttpRequestHead {
 public:
  // Refuses (kind InvalidInput) a host or path holding a control character:
  // they go into the head as they are, and a line break would let a link add
  // headers or requests of its own. An empty path is "/".
  [[nodiscard]] static base::Result<ObfsHttpRequestHead> prepare(std::string_view host, std::string_view path);

  // The whole first request: the prepared head, a fresh 24-character key,
  // the Content-Length of `data`, the blank line and `data`, in one buffer.
  [[nodiscard]] base::Result<base::Bytes> finish(base::ByteView data) const;
  // The same with a given 16-byte key (tests).
  base::Bytes finish_with_key(std::span<const std::uint8_t, 16> key, base::ByteView data) const;

  const std::string& text() const { return head_; }

 private:
  explicit ObfsHttpRequestHead(std::string head) : head_(std::move(head)) {}
  std::string head_;
};

// The server's response head: bytes up to and including the first blank
// line, read into a 1024-byte buffer and dropped unread; what follows it is
// the server's first data.
class ObfsHttpResponseHead {
 public:
  ObfsHttpResponseHead() : buf_(kResponseHeadCapacity) {}

  bool head_done() const { return done_; }
  // Where the next transport bytes go while the head is awaited. Fails with
  // "obfs response too large" once 1024 bytes hold no blank line.
  [[nodiscard]] base::Result<std::span<std::uint8_t>> read_space();
  // n bytes of read_space() came; n == 0 is the end of the stream ("obfs
  // response too short" before the blank line).
  [[nodiscard]] base::VoidResult commit(std::size_t n);
  // Bytes that followed the head, handed over in order; 0 when none remain.
  std::size_t take(std::span<std::uint8_t> out);

 private:
  base::Bytes buf_;
  std::size_t filled_ = 0;
  bool done_ = false;
  std::size_t pos_ = 0;  // after the head: next byte to hand over
};

template <base::AsyncStream T>
class ObfsHttpStream {
 public:
  ObfsHttpStream(T inner, ObfsHttpRequestHead head) : inner_(std::move(inner)), head_(std::move(head)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    while (!response_.head_done()) {
      auto space = response_.read_space();
      if (!space) co_return std::unexpected(std::move(space.error()));
      auto n = co_await inner_.read_some(*space);
      if (!n) co_return n;
      if (auto ok = response_.commit(*n); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    if (std::size_t n = response_.take(buf); n > 0) co_return n;
    co_return co_await inner_.read_some(buf);
  }

  // The first write sends the head and the data in one buffer and counts all
  // of the data; later writes pass through.
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (head_) {
      auto first = head_->finish(data);
      if (!first) co_return std::unexpected(std::move(first.error()));
      sending_ = std::move(*first);
      sent_ = 0;
      taken_ = data.size();
      head_.reset();
    }
    if (sending_) {
      while (sent_ < sending_->size()) {
        auto n = co_await inner_.write_some(std::span<const std::uint8_t>(*sending_).subspan(sent_));
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(base::kWriteZeroText));
        sent_ += *n;
      }
      sending_.reset();
      co_return taken_;
    }
    co_return co_await inner_.write_some(data);
  }

  base::Task<base::VoidResult> shutdown_write() { return inner_.shutdown_write(); }
  void close() { inner_.close(); }

  T& inner() { return inner_; }

 private:
  T inner_;
  std::optional<ObfsHttpRequestHead> head_;  // until the first write
  std::optional<base::Bytes> sending_;       // head and first data going out
  std::size_t sent_ = 0;
  std::size_t taken_ = 0;
  ObfsHttpResponseHead response_;
};

// The wrapper over a connected transport, before anything was written to it.
template <base::AsyncStream T>
[[nodiscard]] base::Result<ObfsHttpStream<T>> obfs_http_stream_new(T inner, std::string_view host, std::string_view path) {
  auto head = ObfsHttpRequestHead::prepare(host, path);
  if (!head) return std::unexpected(std::move(head.error()));
  return ObfsHttpStream<T>(std::move(inner), std::move(*head));
}

}  // namespace zelmio::core::outbound::obfs
