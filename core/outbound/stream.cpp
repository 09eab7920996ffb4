#include "core/outbound/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_error.h"

namespace zelmio::core::outbound {

namespace {

namespace asio = boost::asio;

class PlainTcp final : public ProxyStreamImpl {
 public:
  explicit PlainTcp(relay::TcpStream s) : s_(std::move(s)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
  base::Task<base::Result<std::size_t>> write_some(base::ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(base::io_error(ec));
    co_return n;
  }
  base::Task<base::VoidResult> flush() override { co_return base::VoidResult{}; }
  base::Task<base::VoidResult> shutdown() override {
    boost::system::error_code ec;
    s_.shutdown(relay::TcpStream::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(base::io_error(ec));
    co_return base::VoidResult{};
  }
  base::Result<common::SocketAddr> local_addr() const override {
    boost::system::error_code ec;
    auto ep = s_.local_endpoint(ec);
    if (ec) return std::unexpected(base::io_error(ec));
    return common::socket_addr_from_endpoint(ep);
  }

 private:
  relay::TcpStream s_;
};

}  // namespace

ProxyStream socks5_proxy_stream(relay::TcpStream stream) {
  return ProxyStream(ProxyStreamKind::Socks5, std::make_unique<PlainTcp>(std::move(stream)));
}

base::IoError decrypt_failed_io_error() { return base::IoError::other("decrypt failed"); }

}  // namespace zelmio::core::outbound
