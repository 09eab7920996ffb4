#pragma once
// Passes one HTTP message from a parser that has read its head to another
// stream: the head as it stands in the parser's message (the caller has
// cleaned it), then the body read through the parser piece by piece, so no
// body is ever held in full. Chunked framing on the way out is the message's
// own (chunked(true) on it); without it the body bytes go out as they come.
//
// Each step is first tried without waiting: body bytes already read behind
// the head are parsed from the buffer, and a plain socket is written as far
// as it takes at once. Only what must wait goes through the asynchronous
// read or write, which then goes on from where the first try stopped. A
// small message (a head and a body of a few KiB, read in one piece) thus
// passes in one system call and without a trip through the event loop.
//
// Either side may also be one of our own streams (OwnStream: a line, a TLS
// layer). Its coroutines are then called directly instead of through
// Beast's asynchronous operations, each of which would start a coroutine of
// its own on the scheduler and resume the caller through it.

#include <type_traits>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/bytes.h"
#include "base/stream.h"
#include "base/task.h"
#include "core/common/beast_stream.h"

namespace zelmio::core::inbound::http {

// The size of one body piece.
inline constexpr std::size_t kBodyPiece = 32 * 1024;

// One of our own streams as a side of relay_message. What the serializer
// offers for one write (a head of many fields, a chunk's size line, its
// data) is gathered into `gather` first, so that a layer below (a
// Shadowsocks chunk, a TLS record) sees one write rather than one per piece.
template <base::AsyncStream S>
struct OwnStream {
  S& stream;
  base::Bytes& gather;
};

template <class T>
inline constexpr bool kIsOwnStream = false;
template <class S>
inline constexpr bool kIsOwnStream<OwnStream<S>> = true;

#ifndef _WIN32
// A socket written without waiting: one write takes what the socket's send
// buffer has room for, and one it has no room for at all fails with
// would_block. Beast's synchronous writes run on it; an asynchronous write
// of the same serializer goes on from where they stopped.
class NoWaitWriter {
 public:
  explicit NoWaitWriter(int fd) : fd_(fd) {}

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    // A head goes out as one buffer per field: room for a browser's head
    // (a few dozen fields) and its first body piece in one call, where 16
    // would split it into several writes and as many segments.
    std::array<iovec, 64> iov;  // only the first `count` are filled and read
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      auto n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  // Beast asks for the throwing form to exist; only the one above is used.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
};
#endif

namespace detail {

// A synchronous write stream that takes every byte it is given, appended to
// a buffer: Beast's serializer writes through it in one pass.
class GatherWriter {
 public:
  explicit GatherWriter(base::Bytes& out) : out_(out) {}

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      auto p = static_cast<const std::uint8_t*>(b.data());
      out_.insert(out_.end(), p, p + b.size());
      n += b.size();
    }
    return n;
  }
  // Beast asks for the throwing form to exist; it cannot fail.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    return write_some(buffers, ec);
  }

 private:
  base::Bytes& out_;
};

// Reads once more from one of our streams into buffer, as much as its free
// room takes (at least 512 bytes, at most 64 KiB, as Beast's own reads do).
// The end of the stream is Asio's eof.
template <base::AsyncStream S>
base::Task<boost::system::error_code> read_more(S& stream, boost::beast::flat_buffer& buffer) {
  std::size_t room = buffer.capacity() - buffer.size();
  auto space = buffer.prepare(std::min<std::size_t>(std::max<std::size_t>(room, 512), 64 * 1024));
  auto n = co_await stream.read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(space.data()), space.size()));
  if (!n) co_return common::beast_error_code(n.error());
  if (*n == 0) co_return boost::asio::error::eof;
  buffer.commit(*n);
  co_return boost::system::error_code{};
}

// The end of the stream where the parser wants more, as Beast's reads tell
// it: a message that ends with its stream is complete, any other is cut
// short (partial_message); nothing at all is end_of_stream.
template <bool isRequest>
boost::system::error_code parse_end_of_stream(boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p) {
  if (!p.got_some()) return boost::beast::http::error::end_of_stream;
  boost::system::error_code ec;
  p.put_eof(ec);
  return ec;
}

// Reads a message head, as Beast's async_read_header does.
template <bool isRequest, class In>
base::Task<boost::system::error_code> read_header(In& in, boost::beast::flat_buffer& buffer,
                                                  boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p) {
  namespace bh = boost::beast::http;
  if constexpr (kIsOwnStream<In>) {
    for (;;) {
      if (buffer.size() != 0) {
        boost::system::error_code ec;
        buffer.consume(p.put(buffer.data(), ec));
        if (ec != bh::error::need_more && (ec || p.is_header_done())) co_return ec;
      }
      auto ec = co_await read_more(in.stream, buffer);
      if (ec == boost::asio::error::eof) co_return parse_end_of_stream(p);
      if (ec) co_return ec;
    }
  } else {
    auto [ec, n] = co_await bh::async_read_header(in, buffer, p, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
}

// Writes the head (head_only) or what the serializer holds now; see above.
// need_buffer (the body piece has gone out, more is to come) is success.
template <bool isRequest, class Out>
base::Task<boost::system::error_code> write_part(
    Out& out, boost::beast::http::serializer<isRequest, boost::beast::http::buffer_body>& sr, bool head_only) {
  namespace bh = boost::beast::http;
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
#ifndef _WIN32
  if constexpr (std::is_same_v<Out, boost::asio::ip::tcp::socket>) {
    NoWaitWriter now(out.native_handle());
    boost::system::error_code ec;
    if (head_only) {
      bh::write_header(now, sr, ec);
    } else {
      bh::write(now, sr, ec);
    }
    if (ec == bh::error::need_buffer) ec = {};
    if (ec != boost::asio::error::would_block) co_return ec;
  }
#endif
  boost::system::error_code ec;
  if (head_only) {
    auto [e, n] = co_await bh::async_write_header(out, sr, as_tuple(use_awaitable));
    ec = e;
  } else {
    auto [e, n] = co_await bh::async_write(out, sr, as_tuple(use_awaitable));
    ec = e;
  }
  if (ec == bh::error::need_buffer) ec = {};
  co_return ec;
}

// The same towards one of our streams: what the serializer holds now
// gathered, then written whole.
template <bool isRequest, base::AsyncStream S>
base::Task<boost::system::error_code> write_part(
    OwnStream<S>& out, boost::beast::http::serializer<isRequest, boost::beast::http::buffer_body>& sr,
    bool head_only) {
  namespace bh = boost::beast::http;
  out.gather.clear();
  GatherWriter all(out.gather);
  boost::system::error_code ec;
  if (head_only) {
    bh::write_header(all, sr, ec);
  } else {
    bh::write(all, sr, ec);
  }
  if (ec && ec != bh::error::need_buffer) co_return ec;
  if (auto w = co_await base::write_all(out.stream, base::ByteView(out.gather)); !w) {
    co_return common::beast_error_code(w.error());
  }
  co_return boost::system::error_code{};
}

// Parses body bytes already in the buffer into the body's piece, without a
// read. True when that got anywhere (bytes into the piece, or the end of the
// message); false when a read must come first, which leaves the parser and
// the buffer as they were.
template <bool isRequest>
bool parse_buffered_body(boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p,
                         boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  namespace bh = boost::beast::http;
  if (buffer.size() == 0) return false;
  const auto room = p.get().body().size;
  p.eager(true);
  auto used = p.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bh::error::need_buffer || ec == bh::error::need_more) ec = {};
  return ec || p.is_done() || p.get().body().size != room;
}

// Brings body bytes into the body's piece: those already in the buffer,
// else what one read takes (for a socket, Beast's read, which fills the
// piece as far as the socket has bytes). need_buffer is success.
template <bool isRequest, class In>
base::Task<boost::system::error_code> read_body_part(
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p, In& in,
    boost::beast::flat_buffer& in_buffer) {
  namespace bh = boost::beast::http;
  boost::system::error_code ec;
  if (parse_buffered_body(p, in_buffer, ec)) co_return ec;
  if constexpr (kIsOwnStream<In>) {
    for (;;) {
      ec = co_await read_more(in.stream, in_buffer);
      if (ec == boost::asio::error::eof) co_return parse_end_of_stream(p);
      if (ec) co_return ec;
      if (parse_buffered_body(p, in_buffer, ec)) co_return ec;
    }
  } else {
    auto [e, n] = co_await bh::async_read(in, in_buffer, p, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return e == bh::error::need_buffer ? boost::system::error_code{} : e;
  }
}

}  // namespace detail

// Writes the head and, unless head_only (a response to HEAD, or one that
// carries no body), the body from `in`; after_write runs after every write
// (the origin side flushes there). The first error of either side ends it.
// Body pieces pass through `piece`, which is sized on first need and kept
// by the caller for the next message: a buffer of this size per message
// costs more than the message itself on a busy keep-alive connection.
template <bool isRequest, class In, class Out, class AfterWrite>
base::Task<boost::system::error_code> relay_message(
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& p, In& in,
    boost::beast::flat_buffer& in_buffer, Out& out, bool head_only, std::vector<char>& piece, AfterWrite after_write) {
  namespace bh = boost::beast::http;
  auto& body = p.get().body();
  bh::serializer<isRequest, bh::buffer_body> sr{p.get()};
  if (head_only) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    if (auto ec = co_await detail::write_part(out, sr, true); ec) co_return ec;
    co_return co_await after_write();
  }
  if (!p.is_done() && piece.size() < kBodyPiece) piece.resize(kBodyPiece);
  do {
    if (!p.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      if (auto ec = co_await detail::read_body_part(p, in, in_buffer); ec) co_return ec;
      body.size = piece.size() - body.size;
      // No bytes this time is no buffer, never an empty one: given an empty
      // buffer that ends the body, Beast writes the last chunk twice.
      body.data = body.size != 0 ? piece.data() : nullptr;
      body.more = !p.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    if (auto ec = co_await detail::write_part(out, sr, false); ec) co_return ec;
    if (auto f = co_await after_write(); f) co_return f;
  } while (!p.is_done() || !sr.is_done());
  co_return boost::system::error_code{};
}

}  // namespace zelmio::core::inbound::http
