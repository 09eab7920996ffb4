/*
 * Carries app messages over a stream as a four-byte big-endian length followed by the encoded
 * body. read_frame and write_frame mirror each other and turn stream errors into IoError values
 * instead of throwing. A frame is written in two steps, so two writes on one stream must not
 * overlap.
 */
#include "service/frame_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_error.h"
#include "base/byte_order.h"

namespace zelmio::service {

namespace asio = boost::asio;

namespace {
base::IoError read_error(const boost::system::error_code& ec) {
  // A close between two frames ends up here as well, since the next header read meets the end of
  // the stream.
  if (ec == asio::error::eof) return base::IoError(base::IoErrorKind::UnexpectedEof, "early eof");
  return base::io_error(ec);
}
}  // namespace

base::Task<base::Result<AppMsg>> read_frame(platform::PipeStream& stream) {
  std::uint8_t header[4];
  // async_read completes with a full buffer or an error, so n needs no check.
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(read_error(ec));
  std::uint32_t len = base::load_be32(header);
  // Must come before the allocation, or a peer could make us reserve up to 4 GiB with one header.
  if (len > kMaxFrameBody) {
    co_return base::fail(base::IoErrorKind::InvalidData,
                         "recv msg,decode err:frame length " + std::to_string(len) + " exceeds 16777216");
  }
  base::Bytes body(len);
  // A zero length skips the read, but the empty body still goes to the decoder.
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return std::unexpected(read_error(ec2));
  }
  auto msg = decode_app_msg(body);
  if (!msg) co_return base::fail(base::IoErrorKind::InvalidData, "recv msg,decode err:" + msg.error());
  co_return std::move(*msg);
}

base::Task<base::VoidResult> write_frame(platform::PipeStream& stream, const AppMsg& msg) {
  auto body = encode_app_msg(msg);
  auto len = static_cast<std::uint32_t>(body.size());
  std::uint8_t header[4];
  base::store_be32(header, len);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  if (n == 0) co_return base::fail(base::IoErrorKind::WriteZero, "write zero byte into writer");
  auto [ec2, n2] = co_await asio::async_write(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return std::unexpected(base::io_error(ec2));
  // An empty body writes 0 of 0 bytes and counts as success.
  if (n2 != body.size()) co_return base::fail(base::IoErrorKind::WriteZero, "write zero byte into writer");
  co_return base::VoidResult{};
}

}  // namespace zelmio::service
