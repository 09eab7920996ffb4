#pragma once
// One of our byte streams (the one stream concept, base::AsyncStream)
// as the asynchronous read and write stream that Boost.Beast's HTTP
// algorithms expect. Each operation runs the stream's coroutine on the
// executor of the handler that asked for it, so a connection's work stays
// on its task's strand, and a cancelled Beast operation cancels the
// stream's operation with it. The adapter borrows the stream: the stream
// must outlive every operation started through it.
//
// A write is handed a buffer sequence (a message head, a chunk header and
// its data); pieces after the first are gathered into one block so that a
// protocol layer below (a Shadowsocks chunk, a TLS record) sees one write
// rather than one per piece.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/bytes.h"
#include "base/task.h"
#include "base/stream.h"

namespace zelmio::core::common {

// The error code Beast sees for one of our I/O errors: the end of a stream
// is Asio's eof, so that Beast tells a clean close from a broken one.
inline boost::system::error_code beast_error_code(const base::IoError& e) {
  if (e.kind() == base::IoErrorKind::UnexpectedEof) return boost::asio::error::eof;
  if (e.os_error() != 0) return {e.os_error(), boost::system::system_category()};
  switch (e.kind()) {
    case base::IoErrorKind::ConnectionReset: return boost::asio::error::connection_reset;
    case base::IoErrorKind::ConnectionAborted: return boost::asio::error::connection_aborted;
    case base::IoErrorKind::BrokenPipe: return boost::asio::error::broken_pipe;
    case base::IoErrorKind::TimedOut: return boost::asio::error::timed_out;
    default: return boost::asio::error::fault;
  }
}

// The largest block one gathered write copies; what is left goes with the
// next write.
inline constexpr std::size_t kGatherLimit = 64 * 1024;

template <base::AsyncStream S>
class BeastStream {
 public:
  using executor_type = base::Executor;

  BeastStream(S& stream, executor_type ex) : stream_(&stream), ex_(std::move(ex)) {}

  executor_type get_executor() const { return ex_; }
  S& stream() { return *stream_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      if (boost::asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return start(std::forward<Token>(token), [this, first] { return do_read(first); });
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::span<const std::uint8_t> data;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (++count == 1) data = {static_cast<const std::uint8_t*>(b.data()), b.size()};
    }
    if (count > 1) {
      gather_.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && gather_.size() < kGatherLimit; ++it) {
        boost::asio::const_buffer b(*it);
        auto take = std::min(b.size(), kGatherLimit - gather_.size());
        auto p = static_cast<const std::uint8_t*>(b.data());
        gather_.insert(gather_.end(), p, p + take);
      }
      data = gather_;
    }
    return start(std::forward<Token>(token), [this, data] { return do_write(data); });
  }

 private:
  using Outcome = std::tuple<boost::system::error_code, std::size_t>;

  // Coroutines with their arguments in their own frames: nothing they use
  // lives in the lambda that starts them.
  base::Task<Outcome> do_read(boost::asio::mutable_buffer b) {
    if (b.size() == 0) co_return Outcome{};
    auto n = co_await stream_->read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(b.data()), b.size()));
    if (!n) co_return Outcome(beast_error_code(n.error()), 0);
    if (*n == 0) co_return Outcome(boost::asio::error::eof, 0);
    co_return Outcome(boost::system::error_code{}, *n);
  }

  base::Task<Outcome> do_write(std::span<const std::uint8_t> data) {
    if (data.empty()) co_return Outcome{};
    auto n = co_await stream_->write_some(data);
    if (!n) co_return Outcome(beast_error_code(n.error()), 0);
    if (*n == 0) co_return Outcome(boost::asio::error::eof, 0);
    co_return Outcome(boost::system::error_code{}, *n);
  }

  template <class Token, class Op>
  auto start(Token&& token, Op op) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Op op) {
          base::Executor ex = boost::asio::get_associated_executor(handler, ex_);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto done = [h = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
            // An operation torn down by cancellation ends as Asio's aborted one.
            if (e) r = Outcome(boost::asio::error::operation_aborted, 0);
            std::move(h)(std::get<0>(r), std::get<1>(r));
          };
          boost::asio::co_spawn(ex, op(),
                                boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(ex, std::move(done))));
        },
        token, std::move(op));
  }

  S* stream_;
  executor_type ex_;
  base::Bytes gather_;
};

}  // namespace zelmio::core::common
