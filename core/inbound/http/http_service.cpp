#include "core/inbound/http/http_service.h"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "core/common/stream.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/common/beast_stream.h"
#include "core/inbound/http/relay_message.h"
#include "core/inbound/http/utils.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/proxy/relay.h"

namespace zelmio::core::inbound::http {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

base::Task<AfterRequest> refuse(relay::TcpStream& client, bh::response<bh::empty_body> res, const RequestParser& p) {
  // A body the client is still sending cannot be skipped safely: close.
  bool close = !p.is_done() || !http_check_keep_alive(p.get().version(), p.get(), false);
  if (!co_await http_write_own(client, std::move(res), close)) co_return AfterRequest::Close;
  co_return close ? AfterRequest::Close : AfterRequest::KeepAlive;
}

base::Task<AfterRequest> tunnel(const HttpProxyHandler& h, relay::TcpStream& client, boost::beast::flat_buffer& buffer,
                                const RequestParser& p, common::Address destination) {
  auto line = proxy::load_focus_outbound(*h.focus);
  if (!line) co_return co_await refuse(client, http_internal_error(), p);
  auto stream = co_await proxy::auto_proxy_connect(h.context, std::move(*line), std::move(destination));
  if (!stream) co_return co_await refuse(client, http_internal_error(), p);
  bh::response<bh::empty_body> ok{bh::status::ok, 11};
  if (!co_await http_write_own(client, std::move(ok), false)) co_return AfterRequest::Close;
  // What the client sent behind its CONNECT head belongs to the tunnel.
  base::Bytes early(buffer.size());
  asio::buffer_copy(asio::buffer(early), buffer.data());
  buffer.consume(buffer.size());
  common::TcpTransport transport(std::move(client));
  (void)co_await proxy::socks_establish_tunnel(transport, *stream, early);
  co_return AfterRequest::Tunnelled;
}

bool response_has_body(bh::verb method, unsigned status) {
  return method != bh::verb::head && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

base::Task<boost::system::error_code> nothing_to_flush() { co_return boost::system::error_code{}; }

base::Task<AfterRequest> forward(const HttpProxyHandler& h, relay::TcpStream& client, boost::beast::flat_buffer& buffer,
                                 RequestParser& p, const RequestUri& uri) {
  auto& req = p.get();
  const unsigned version = req.version();
  const bh::verb method = req.method();
  const bool keep = http_check_keep_alive(version, req, true);
  http_strip_hop_headers(req);
  // The body is framed anew towards the origin.
  if (p.chunked()) req.chunked(true);
  http_apply_keep_alive(version, req, keep);

  ClientRequest request{p, client, buffer};
  auto sent = co_await http_client_pool_send(*h.pool, h.context, *h.focus, uri, request);
  if (!sent) {
    if (sent.error().kind() == HttpClientError::Kind::Io) co_return co_await refuse(client, http_internal_error(), p);
    co_return AfterRequest::Close;
  }
  ForwardedResponse response = std::move(*sent);
  auto& res = response.parser->get();
  bool client_keep = keep && http_check_keep_alive(res.version(), res, false);
  http_strip_hop_headers(res);
  res.version(version);
  const bool has_body = response_has_body(method, res.result_int());
  if (has_body && !response.parser->content_length()) {
    // No length known: chunks for a client that reads them, else the end of
    // the body is the end of the connection.
    if (version >= 11) {
      res.chunked(true);
    } else {
      client_keep = false;
    }
  }
  http_apply_keep_alive(version, res, client_keep);
  if (res.find(bh::field::date) == res.end()) res.set(bh::field::date, http_date_now());

  common::BeastStream<HttpClientStream> origin(response.connection->stream, co_await asio::this_coro::executor);
  auto ec = co_await relay_message(*response.parser, origin, response.connection->buffer, client, !has_body,
                                   nothing_to_flush);
  if (ec) co_return AfterRequest::Close;
  http_client_pool_finish(*h.pool, std::move(response));
  co_return client_keep ? AfterRequest::KeepAlive : AfterRequest::Close;
}

}  // namespace

base::Task<bool> http_write_own(relay::TcpStream& client, bh::response<bh::empty_body> res, bool close) {
  res.set(bh::field::date, http_date_now());
  if (res.result() != bh::status::ok) res.content_length(0);
  if (close) res.set(bh::field::connection, "close");
  auto [ec, n] = co_await bh::async_write(client, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

base::Task<AfterRequest> http_handle_request(const HttpProxyHandler& handler, relay::TcpStream& client,
                                             boost::beast::flat_buffer& buffer, RequestParser& parser) {
  auto& req = parser.get();
  auto uri = parse_request_uri(req.target());
  std::optional<common::Address> destination;
  if (uri) {
    destination = http_host_addr(*uri);
    // A target without an authority takes its origin from the Host header.
    if (!destination && !uri->authority) destination = http_rebuild_uri(req, *uri);
  }
  if (!destination) co_return co_await refuse(client, http_bad_request(), parser);
  if (req.method() == bh::verb::connect) {
    co_return co_await tunnel(handler, client, buffer, parser, std::move(*destination));
  }
  co_return co_await forward(handler, client, buffer, parser, *uri);
}

}  // namespace zelmio::core::inbound::http
