#include "core/common/stream.h"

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

base::Task<base::Result<std::size_t>> TcpTransport::write_some(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return std::size_t{0};
  boost::system::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  for (;;) {
    std::size_t n = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return std::unexpected(base::io_error(wec));
      continue;
    }
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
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
