#include "core/common/stream.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"

namespace zelmio::core::common {

namespace asio = boost::asio;

// Bytes that are already there are taken at once, on this thread: going
// through the reactor for each of them would hand every chunk of a busy
// relay from thread to thread. Only when the socket has nothing (or no room)
// does the operation wait for readiness.
base::Task<base::Result<std::size_t>> TcpTransport::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  for (;;) {
    std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(base::io_error(wec));
      continue;
    }
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
}

namespace {

// A send of any buffer sequence, taken at once when the socket has room.
template <class Buffers>
base::Task<base::Result<std::size_t>> send_some(asio::ip::tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  for (;;) {
    std::size_t n = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(base::io_error(wec));
      continue;
    }
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
}

}  // namespace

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
