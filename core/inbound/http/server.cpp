#include "core/inbound/http/server.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/runtime.h"
#include "core/common/time_limit.h"
#include "core/context/timings.h"
#include "core/inbound/http/http_client.h"
#include "core/inbound/http/http_service.h"
#include "base/task_group.h"

namespace zelmio::core::inbound::http {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

// How much one wait for the start of a request head takes in at once.
constexpr std::size_t kFirstRead = 4096;

base::Task<boost::system::error_code> read_head(relay::TcpStream& s, boost::beast::flat_buffer& buffer,
                                                RequestParser& parser) {
  auto [ec, n] = co_await bh::async_read_header(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The head, when the buffer holds all of it already (a keep-alive client
// sends a request in one piece, and the wait for its first byte took it
// in): parsed without a wait, so without the limit's timer. Nothing when
// more must be read; then the parser goes on from where it stopped.
std::optional<boost::system::error_code> buffered_head(boost::beast::flat_buffer& buffer, RequestParser& parser) {
  if (buffer.size() == 0) return std::nullopt;
  boost::system::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bh::error::need_more) return std::nullopt;
  return ec;
}

// A head the parser refused (as opposed to a connection that ended or failed).
bool is_malformed(const boost::system::error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_method).category() && ec != bh::error::end_of_stream &&
         ec != bh::error::partial_message;
}

// The start of the HTTP/2 connection preface, which the parser refuses for
// its version.
bool opens_http2_preface(const boost::beast::flat_buffer& buffer) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  auto data = buffer.data();
  std::string_view have(static_cast<const char*>(data.data()), data.size());
  return have.starts_with(kPreface);
}

}  // namespace

std::shared_ptr<const HttpProxyHandler> http_proxy_handler_new(std::shared_ptr<const engine::AppContext> context,
                                                              std::shared_ptr<engine::FocusOutboundSlot> focus,
                                                              base::Executor ex) {
  auto h = std::make_shared<HttpProxyHandler>();
  h->context = std::move(context);
  h->focus = std::move(focus);
  h->pool = create_http_client_pool(std::move(ex));
  return h;
}

base::Task<engine::InboundResult> http_inbound_accept_loop(HttpInbound inbound) {
  // Clients run in parallel with each other and with this loop, and end
  // with it: when the engine stops the inbound, its open connections close.
  auto ex = base::root_executor(co_await asio::this_coro::executor);
  base::TaskGroup connections;
  auto handler = http_proxy_handler_new(inbound.context, inbound.focus, ex);
  for (;;) {
    // Each client lives on one event loop, the least busy one.
    auto placed = co_await relay::tcp_listener_accept_placed(inbound.listener, ex);
    if (!placed) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    auto& [accepted, place] = *placed;
    connections.spawn(place.loop, http_connection_task(std::move(accepted.stream), handler), std::move(place.lease));
  }
}

base::Task<void> http_connection_task(relay::TcpStream stream, std::shared_ptr<const HttpProxyHandler> handler,
                                      base::ByteView already_read) {
  boost::beast::flat_buffer buffer;
  if (!already_read.empty()) {
    auto room = buffer.prepare(already_read.size());
    std::memcpy(room.data(), already_read.data(), already_read.size());
    buffer.commit(already_read.size());
  }
  bool first = true;
  for (;;) {
    // Between requests a client may stay idle as long as it likes; the
    // head limit starts with its next byte (with the accept, for the first).
    if (!first && buffer.size() == 0) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      buffer.commit(n);
    }
    first = false;
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    auto head = buffered_head(buffer, parser);
    if (!head) head = co_await common::within(engine::engine_timings().http_head_read, read_head(stream, buffer, parser));
    if (!head) break;
    if (*head) {
      // This listener speaks HTTP/1.0 and 1.1 only: an HTTP/2 client is
      // turned away without an answer, any other bad head gets a 400.
      if (is_malformed(*head) && !opens_http2_preface(buffer)) {
        (void)co_await http_write_own(stream, http_bad_request(), true);
      }
      break;
    }
    auto after = co_await http_handle_request(*handler, stream, buffer, parser);
    if (after != AfterRequest::KeepAlive) break;
  }
  if (stream.is_open()) {
    boost::system::error_code ec;
    stream.shutdown(relay::TcpStream::shutdown_both, ec);
    stream.close(ec);
  }
}

}  // namespace zelmio::core::inbound::http
