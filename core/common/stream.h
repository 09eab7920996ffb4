#pragma once
// The byte-stream shape every layer of an outbound connection shares, so that
// protocol layers stack over each other (Shadowsocks over HTTP obfuscation
// over TCP) and a relay can hold any of them:
//
//   read_some(buf)    -> bytes placed at the front of buf; 0 is the end of the
//                        stream (never asked with an empty buf by a caller
//                        that wants to tell the two apart)
//   write_some(data)  -> bytes taken from the front of data, at least 1 for a
//                        non-empty slice; a layer that gets 0 back from the
//                        layer under it treats that as an error
//   shutdown_write()  -> half-close: the peer sees the end of our data, our
//                        reading goes on
//   close()           -> closes the connection at once; pending operations
//                        end with an error
//
// A layer that holds written bytes back (TLS records) also has
//   flush()           -> sends what it holds
// and the others need none: AnyStream's flush completes at once for them.
//
// A stream allows one read and one write in flight at the same time (the two
// directions of a relay), never two of the same kind. An operation whose
// coroutine is abandoned half way keeps what it already read or wrote in the
// stream's state, so the next call of the same kind goes on from there.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/task.h"

namespace zelmio::core::common {

template <class T>
concept AsyncStream = requires(T& s, std::span<std::uint8_t> in, std::span<const std::uint8_t> out) {
  { s.read_some(in) } -> std::same_as<base::Task<base::Result<std::size_t>>>;
  { s.write_some(out) } -> std::same_as<base::Task<base::Result<std::size_t>>>;
  { s.shutdown_write() } -> std::same_as<base::Task<base::VoidResult>>;
  { s.close() } -> std::same_as<void>;
};

// The text of a write that took nothing; the kind says who noticed it.
inline constexpr std::string_view kWriteZeroText = "write zero byte into writer";
inline constexpr std::string_view kEarlyEofText = "early eof";

// A connected TCP socket as a stream.
class TcpTransport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data);
  // Shuts the sending direction. A socket that is already closed, or no
  // longer connected, counts as shut.
  base::Task<base::VoidResult> shutdown_write();
  void close();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Writes all of data. A layer that takes nothing ends it with an error of
// `zero_kind` (WriteZero for a relay; the protocol layers use UnexpectedEof).
template <AsyncStream S>
base::Task<base::VoidResult> write_all(S& stream, std::span<const std::uint8_t> data,
                                       base::IoErrorKind zero_kind = base::IoErrorKind::WriteZero) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return base::fail(zero_kind, std::string(kWriteZeroText));
    data = data.subspan(*n);
  }
  co_return base::VoidResult{};
}

// Fills all of buf; an end of stream before that is an UnexpectedEof error.
template <AsyncStream S>
base::Task<base::VoidResult> read_exact(S& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::IoErrorKind::UnexpectedEof, std::string(kEarlyEofText));
    buf = buf.subspan(*n);
  }
  co_return base::VoidResult{};
}

// Any stream behind one virtual interface, for code that chooses the stack
// at run time (the outbound connect dispatcher). It is a stream itself.
class AnyStream {
 public:
  AnyStream() = default;
  template <AsyncStream S>
    requires(!std::same_as<std::remove_cvref_t<S>, AnyStream>)
  explicit AnyStream(S stream) : impl_(std::make_unique<Impl<S>>(std::move(stream))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) { return impl_->read_some(buf); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return impl_->write_some(data);
  }
  base::Task<base::VoidResult> shutdown_write() { return impl_->shutdown_write(); }
  base::Task<base::VoidResult> flush() { return impl_->flush(); }
  void close() {
    if (impl_) impl_->close();
  }

  // The held stream when it is an S, else null.
  template <AsyncStream S>
  S* get() {
    auto* p = dynamic_cast<Impl<S>*>(impl_.get());
    return p ? &p->stream : nullptr;
  }

 private:
  struct Iface {
    virtual ~Iface() = default;
    virtual base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
    virtual base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) = 0;
    virtual base::Task<base::VoidResult> shutdown_write() = 0;
    virtual base::Task<base::VoidResult> flush() = 0;
    virtual void close() = 0;
  };
  template <class S>
  struct Impl final : Iface {
    explicit Impl(S s) : stream(std::move(s)) {}
    base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
      return stream.read_some(buf);
    }
    base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
      return stream.write_some(data);
    }
    base::Task<base::VoidResult> shutdown_write() override { return stream.shutdown_write(); }
    base::Task<base::VoidResult> flush() override {
      if constexpr (requires { { stream.flush() } -> std::same_as<base::Task<base::VoidResult>>; }) {
        return stream.flush();
      } else {
        return nothing_to_flush();
      }
    }
    void close() override { stream.close(); }
    S stream;
  };

  static base::Task<base::VoidResult> nothing_to_flush() { co_return base::VoidResult{}; }

  std::unique_ptr<Iface> impl_;
};

static_assert(AsyncStream<TcpTransport>);
static_assert(AsyncStream<AnyStream>);

}  // namespace zelmio::core::common
