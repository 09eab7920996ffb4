#pragma once
// The engine's streams: a connected TCP socket as a stream, and AnyStream,
// one virtual interface over any stream. The shape every layer shares, and
// read_exact and write_all over it, are in base/stream.h.

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/task.h"

namespace zelmio::core::common {

// Reads what the socket has waiting, at once and on this thread; waits
// through the reactor only when nothing is there. 0 at the end of the
// stream. try_first false: the caller expects nothing yet, and the
// reactor's read is the only attempt.
base::Task<base::Result<std::size_t>> read_some_now(boost::asio::ip::tcp::socket& socket, std::span<std::uint8_t> buf,
                                                    bool try_first = true);
// Writes all of data, each piece at once while the socket has room.
base::Task<base::VoidResult> write_all_now(boost::asio::ip::tcp::socket& socket, base::ByteView data);

// A connected TCP socket as a stream.
class TcpTransport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data);
  // The slices in order as one gathered send (at most kMaxSlices of them):
  // the bytes taken from the front of their concatenation. Layers that queue
  // several pieces (TLS records) pass them in one system call.
  static constexpr std::size_t kMaxSlices = 64;
  base::Task<base::Result<std::size_t>> write_vectored(std::span<const base::ByteView> slices);
  // Shuts the sending direction. A socket that is already closed, or no
  // longer connected, counts as shut.
  base::Task<base::VoidResult> shutdown_write();
  void close();

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  // The last read took all there was (or none has been made yet: a new
  // connection's peer has not answered, a relayed client has just been read).
  bool drained_ = true;
};

// Any stream behind one virtual interface, for code that chooses the stack
// at run time (the outbound connect dispatcher). It is a stream itself.
class AnyStream {
 public:
  AnyStream() = default;
  template <base::AsyncStream S>
    requires(!std::same_as<std::remove_cvref_t<S>, AnyStream>)
  explicit AnyStream(S stream) : impl_(std::make_unique<Impl<S>>(std::move(stream))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) { return impl_->read_some(buf); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return impl_->write_some(data);
  }
  base::Task<base::VoidResult> shutdown_write() { return impl_->shutdown_write(); }
  base::Task<base::VoidResult> flush() { return impl_->flush(); }
  // Whether the held stream can keep written bytes back until a flush; a
  // stream that cannot is never worth asking whether to flush.
  bool holds_back() const { return impl_ && impl_->holds_back(); }
  void close() {
    if (impl_) impl_->close();
  }

  // The held stream when it is an S, else null.
  template <base::AsyncStream S>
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
    virtual bool holds_back() const = 0;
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
    bool holds_back() const override {
      return requires(S& s) { { s.flush() } -> std::same_as<base::Task<base::VoidResult>>; };
    }
    void close() override { stream.close(); }
    S stream;
  };

  static base::Task<base::VoidResult> nothing_to_flush() { co_return base::VoidResult{}; }

  std::unique_ptr<Iface> impl_;
};

static_assert(base::AsyncStream<TcpTransport>);
static_assert(base::AsyncStream<AnyStream>);

}  // namespace zelmio::core::common
