#pragma once
// The socket side of the SOCKS codecs: a decoder is fed exactly the bytes it
// asks for, straight from the stream, so a handshake never consumes a byte
// of the payload behind it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_error.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"

namespace zelmio::core::common::socks {

// An I/O error of a stream read; a stream that ended is "early eof" (kind
// UnexpectedEof).
inline base::IoError stream_read_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return base::IoError(base::IoErrorKind::UnexpectedEof, "early eof");
  return base::io_error(ec);
}

// Decodes one message with decode (a sans-I/O decoder answering NeedMore
// with the total it must see), reading exactly the missing bytes each time.
// buf holds the message's bytes afterwards.
template <class T, class E, class Stream, class Decode>
base::Task<std::expected<T, E>> read_message(Stream& stream, base::Bytes& buf, Decode decode) {
  buf.clear();
  for (;;) {
    auto r = decode(base::ByteView(buf));
    if (r.done()) co_return std::move(r.value());
    if (r.failed()) co_return std::unexpected(std::move(r.error()));
    std::size_t have = buf.size();
    buf.resize(r.needed());
    auto [ec, n] = co_await boost::asio::async_read(stream, boost::asio::buffer(buf.data() + have, buf.size() - have),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      buf.resize(have + n);
      co_return std::unexpected(E(stream_read_error(ec)));
    }
  }
}

// Writes the whole message; a write that takes nothing is WriteZero.
template <class Stream>
base::Task<base::VoidResult> write_message(Stream& stream, base::ByteView bytes) {
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  if (n != bytes.size()) {
    co_return std::unexpected(base::IoError(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  co_return base::VoidResult{};
}

}  // namespace zelmio::core::common::socks
