#include "core/common/stream.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"

namespace zelmio::core::common {

namespace asio = boost::asio;

// Bytes that are already there are taken at once, on this thread: an
// operation of the reactor that completes at once still costs the event
// loop a round (an extra epoll_wait) before its handler runs. Where nothing
// is there, the wait goes through the reactor's own read, which registers
// nothing anew: a wait for readiness would re-arm the descriptor in epoll
// (a system call) every time, and that re-arming reports a writable socket
// as a fresh event, waking the loop for nothing.
base::Task<base::Result<std::size_t>> read_some_now(asio::ip::tcp::socket& socket, std::span<std::uint8_t> buf,
                                                    bool try_first) {
  if (buf.empty()) co_return std::size_t{0};
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (try_first) {
    std::size_t n = socket.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(base::io_error(ec));
  }
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (rec == asio::error::eof) co_return std::size_t{0};
  if (rec) co_return std::unexpected(base::io_error(rec));
  co_return n;
}

base::Task<base::Result<std::size_t>> TcpTransport::read_some(std::span<std::uint8_t> buf) {
  // A read that left room in its buffer took all there was: the next one
  // most likely finds nothing and goes straight to the reactor, whose own
  // attempt comes first. After a full read more is probably waiting.
  auto n = co_await read_some_now(socket_, buf, !drained_);
  if (n) drained_ = *n < buf.size();
  co_return n;
}

namespace {

// A send of any buffer sequence, taken at once when the socket has room;
// otherwise the reactor's own send waits for room (registering the socket
// for writability once, not at every wait).
template <class Buffers>
base::Task<base::Result<std::size_t>> send_some(asio::ip::tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t n = socket.write_some(buffers, ec);
  if (!ec) co_return n;
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(base::io_error(ec));
  auto [wec, m] = co_await socket.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(base::io_error(wec));
  co_return m;
}

}  // namespace

base::Task<base::VoidResult> write_all_now(asio::ip::tcp::socket& socket, base::ByteView data) {
  while (!data.empty()) {
    auto n = co_await send_some(socket, asio::buffer(data.data(), data.size()));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::IoErrorKind::WriteZero, "failed to write whole buffer");
    data = data.subspan(*n);
  }
  co_return base::VoidResult{};
}

base::Task<base::Result<std::size_t>> TcpTransport::write_some(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  co_return co_await send_some(socket_, asio::buffer(data.data(), data.size()));
}

base::Task<base::Result<std::size_t>> TcpTransport::write_vectored(std::span<const base::ByteView> slices) {
  std::array<asio::const_buffer, kMaxSlices> buffers;
  std::size_t count = 0;
  for (base::ByteView slice : slices) {
    if (count == buffers.size()) break;
    if (!slice.empty()) buffers[count++] = asio::buffer(slice.data(), slice.size());
  }
  if (count == 0) co_return std::size_t{0};
  co_return co_await send_some(socket_, std::span<const asio::const_buffer>(buffers.data(), count));
}

base::Task<base::VoidResult> TcpTransport::shutdown_write() {
  if (!socket_.is_open()) co_return base::VoidResult{};
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return std::unexpected(base::io_error(ec));
  co_return base::VoidResult{};
}

void TcpTransport::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace zelmio::core::common
