#include "core/inbound/http/http_service.h"

#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

// An HTTP/2 origin's answer to an HTTP/1 client: its head in HTTP/1 form,
// then the body as it streams, in chunks where the client reads them and
// the origin gave no length. False when the client connection must close.
base::Task<bool> relay_h2_response(relay::TcpStream& client, ForwardedResponse& response, unsigned version,
                                   bh::verb method, bool keep) {
  bh::response<bh::empty_body> res{static_cast<bh::status>(response.h2_head.status), version};
  for (const auto& [name, value] : response.h2_head.headers) res.insert(name, value);
  http_strip_hop_headers(res);
  bool client_keep = keep;
  const bool has_body = response_has_body(method, response.h2_head.status);
  bool chunked = false;
  if (has_body && res.find(bh::field::content_length) == res.end()) {
    if (version >= 11) {
      chunked = true;
      res.set(bh::field::transfer_encoding, "chunked");
    } else {
      client_keep = false;
    }
  }
  http_apply_keep_alive(version, res, client_keep);
  if (res.find(bh::field::date) == res.end()) res.set(bh::field::date, http_date_now());
  bh::response_serializer<bh::empty_body> sr{res};
  if (auto [ec, n] = co_await bh::async_write_header(client, sr, asio::as_tuple(asio::use_awaitable)); ec) {
    co_return false;
  }
  if (!has_body) co_return client_keep;
  std::array<std::uint8_t, kBodyPiece> piece;
  for (;;) {
    auto n = co_await response.h2->read_body(piece);
    // A body cut short cannot be told to the client but by closing.
    if (!n) co_return false;
    std::array<char, 24> size_line{};
    if (*n == 0) {
      if (chunked) {
        auto [ec, w] = co_await asio::async_write(client, asio::buffer("0\r\n\r\n", 5), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
      co_return client_keep;
    }
    std::array<asio::const_buffer, 3> out{asio::const_buffer(), asio::buffer(piece.data(), *n), asio::const_buffer()};
    if (chunked) {
      int len = std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", *n);
      out[0] = asio::buffer(size_line.data(), static_cast<std::size_t>(len));
      out[2] = asio::buffer("\r\n", 2);
    }
    auto [ec, w] = co_await asio::async_write(client, out, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

// client_gave_authority: the client wrote the target in absolute form (or
// with an authority at all), as a client of a proxy does.
base::Task<AfterRequest> forward(const HttpProxyHandler& h, relay::TcpStream& client, boost::beast::flat_buffer& buffer,
                                 RequestParser& p, const RequestUri& uri, bool client_gave_authority) {
  auto& req = p.get();
  const unsigned version = req.version();
  const bh::verb method = req.method();
  const bool keep = http_check_keep_alive(version, req, true);
  http_strip_hop_headers(req);
  // The body is framed anew towards the origin.
  if (p.chunked()) req.chunked(true);
  http_apply_keep_alive(version, req, keep);
  // An origin server is sent the origin form, plain or over TLS: many
  // answer an absolute target with 404. The pool keys on uri, which keeps
  // the authority.
  http_target_for_origin(req, uri, client_gave_authority);

  ClientRequest request{p, client, buffer};
  auto sent = co_await http_client_pool_send(*h.pool, h.context, *h.focus, uri, request);
  if (!sent) {
    if (sent.error().kind() == HttpClientError::Kind::Io) co_return co_await refuse(client, http_internal_error(), p);
    co_return AfterRequest::Close;
  }
  ForwardedResponse response = std::move(*sent);
  if (response.h2) {
    co_return co_await relay_h2_response(client, response, version, method, keep) ? AfterRequest::KeepAlive
                                                                                 : AfterRequest::Close;
  }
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

  auto& c = *response.connection;
  boost::system::error_code ec;
  if (auto* socket = c.stream.direct_socket()) {
    ec = co_await relay_message(*response.parser, *socket, c.buffer, client, !has_body, c.piece, nothing_to_flush);
  } else {
    OwnStream<HttpClientStream> origin{c.stream, c.gather};
    ec = co_await relay_message(*response.parser, origin, c.buffer, client, !has_body, c.piece, nothing_to_flush);
  }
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
  // Every forwarded response without a Date gets one: the text changes once
  // a second, so each loop formats it once a second.
  thread_local std::time_t last = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                          tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    last = t;
  }
  return std::string(text.data(), length);
}

base::Task<AfterRequest> http_handle_request(const HttpProxyHandler& handler, relay::TcpStream& client,
                                             boost::beast::flat_buffer& buffer, RequestParser& parser) {
  auto& req = parser.get();
  auto uri = parse_request_uri(req.target());
  const bool client_gave_authority = uri && uri->authority;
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
  co_return co_await forward(handler, client, buffer, parser, *uri, client_gave_authority);
}

}  // namespace zelmio::core::inbound::http
