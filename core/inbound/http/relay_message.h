#pragma once
// Passes one HTTP message from a parser that has read its head to another
// stream: the head as it stands in the parser's message (the caller has
// cleaned it), then the body read through the parser piece by piece, so no
// body is ever held in full. Chunked framing on the way out is the message's
// own (chunked(true) on it); without it the body bytes go out as they come.

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/task.h"

namespace zelmio::core::inbound::http {

// The size of one body piece.
inline constexpr std::size_t kBodyPiece = 32 * 1024;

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
  using boost::asio::as_tuple;
  using boost::asio::use_awaitable;
  auto& body = p.get().body();
  bh::serializer<isRequest, bh::buffer_body> sr{p.get()};
  if (head_only) {
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    auto [ec, n] = co_await bh::async_write_header(out, sr, as_tuple(use_awaitable));
    if (ec) co_return ec;
    co_return co_await after_write();
  }
  if (!p.is_done() && piece.size() < kBodyPiece) piece.resize(kBodyPiece);
  do {
    if (!p.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await bh::async_read(in, in_buffer, p, as_tuple(use_awaitable));
      if (ec == bh::error::need_buffer) ec = {};
      if (ec) co_return ec;
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !p.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    auto [ec, n] = co_await bh::async_write(out, sr, as_tuple(use_awaitable));
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) co_return ec;
    if (auto f = co_await after_write(); f) co_return f;
  } while (!p.is_done() || !sr.is_done());
  co_return boost::system::error_code{};
}

}  // namespace zelmio::core::inbound::http
