/*
 * Carries one request from URL text to finished reply. send_request runs exchange under the time
 * limit; exchange parses the URL into a Target, picks a proxy, and has open_connection build one
 * AnyStream by layering TCP, an optional proxy tunnel and TLS. From there the reply comes either
 * through h2_exchange or through Beast on the same stream. The connection helpers return plain
 * error texts, which exchange turns into Send failures. Progress is the one piece of state shared
 * between exchange and send_request: it must be marked as soon as the head is in, because a
 * timeout is classified by it.
 */
#include "core/common/http/client.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/bytes.h"
#include "base/url.h"
#include "core/common/address.h"
#include "core/common/beast_stream.h"
#include "core/common/http/h2.h"
#include "core/common/socks/io.h"
#include "core/common/socks/messages.h"
#include "core/common/stream.h"
#include "core/common/time_limit.h"
#include "tls/client/config.h"
#include "tls/stream/stream.h"

namespace zelmio::core::common::http {

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// A proxy's reply head to CONNECT may not run longer than this.
constexpr std::size_t kConnectHeadLimit = 16 * 1024;
// Cap on an HTTP/1.1 reply head, given to Beast's parser. A longer head makes the header read
// fail, so it is reported as a Send failure rather than a Body one.
constexpr std::uint32_t kHeadLimit = 64 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a byte of 0x80 or above could produce.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "[::1]" becomes "::1", the form that the resolver and the IP address parser take. The size check
// keeps a lone "[" from being cut, and a host without both brackets comes back unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// One URL in the spellings that the different steps need. Brackets around an IPv6 host are dropped
// in host but kept in authority, connect_to and absolute, where a following ":port" would
// otherwise be ambiguous.
struct Target {
  bool https = false;
  std::string host;         // without brackets, for connecting and the server name
  std::uint16_t port = 0;
  std::string authority;    // Host header and CONNECT target: host as written, ":port" when not the default
  std::string connect_to;   // host:port for CONNECT (always with the port)
  std::string origin_form;  // path and query
  std::string absolute;     // scheme://authority/path?query, for a plain http proxy
};

std::expected<Target, std::string> parse_target(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::unexpected("invalid url: " + std::string(base::url_error_text(url.error())));
  if (url->scheme != "http" && url->scheme != "https") return std::unexpected(std::string("invalid url: unsupported scheme"));
  if (!url->has_host()) return std::unexpected(std::string("invalid url: empty host"));
  Target t;
  t.https = url->scheme == "https";
  std::uint16_t default_port = t.https ? 443 : 80;
  t.host = strip_brackets(lower(*url->host));
  t.port = url->port.value_or(default_port);
  std::string written = lower(*url->host);
  t.authority = t.port == default_port ? written : written + ":" + std::to_string(t.port);
  t.connect_to = written + ":" + std::to_string(t.port);
  t.origin_form = url->path.empty() ? "/" : url->path;
  if (url->query) t.origin_form += "?" + *url->query;
  t.absolute = url->scheme + "://" + t.authority + t.origin_form;
  return t;
}

using Fail = std::unexpected<std::string>;
// A step's value or its error text. The text carries no failure stage, because these steps run
// before a reply head exists and exchange files them under Send.
template <class T>
using Step = std::expected<T, std::string>;

// Resolves the host and tries its endpoints in turn until one accepts. The what argument goes in
// front of the error text, so that a failure to reach the proxy can be told from a failure to
// reach the origin.
base::Task<Step<AnyStream>> tcp_connect(std::string host, std::uint16_t port, std::string_view what) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Fail(std::string(what) + " dns error: " + rec.message());
  asio::ip::tcp::socket socket(ex);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (cec) co_return Fail(std::string(what) + " connect error: " + cec.message());
  // Turns off Nagle's algorithm, so that the small hand-shake and request writes are not held back
  // while earlier data waits for its acknowledgement.
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return AnyStream(TcpTransport(std::move(socket)));
}

// The IP form is tried first, so that an address literal becomes an address name and not a DNS
// name. The host must come without brackets; nullopt means it is neither form, and tls_wrap then
// fails before the hand-shake.
std::optional<tls::ServerName> server_name(const std::string& host) {
  if (auto ip = tls::parse_ip_address(host)) return tls::ServerName{*ip};
  if (auto dns = tls::DnsName::parse(host)) return tls::ServerName{*dns};
  return std::nullopt;
}

// Takes over the transport and returns a stream that speaks TLS on top of it. The host is the name
// of whoever ends this TLS layer: the proxy's for the hop to an https proxy, the origin's for the
// connection inside a tunnel. Both layers use the same configuration from the options.
base::Task<Step<AnyStream>> tls_wrap(const ClientOptions& o, const std::string& host, AnyStream transport,
                                     std::string_view what, std::vector<base::Bytes> alpn, bool* h2 = nullptr) {
  if (!o.tls) co_return Fail(std::string(what) + " tls error: no tls configuration");
  auto name = server_name(host);
  if (!name) co_return Fail(std::string(what) + " tls error: invalid server name");
  tls::TlsConnector connector{o.tls};
  auto stream = co_await tls::tls_connect(connector, std::move(*name), std::move(transport), std::move(alpn));
  if (!stream) co_return Fail(std::string(what) + " tls error: " + stream.error().error.display());
  // Set from what the server selected, not from what was offered. Callers that offer no "h2" leave
  // the pointer null.
  if (h2) *h2 = stream->alpn_protocol() == base::Bytes{'h', '2'};
  co_return AnyStream(std::move(*stream));
}

// The colon is there even when the password is empty: user "a" without a password encodes "a:".
std::string basic_credentials(const ProxyConfig& p) {
  return "Basic " + base::base64_encode(base::as_bytes(p.username + ":" + p.password));
}

// Reads a reply head one byte at a time, so that nothing behind it (the
// server's first TLS bytes) is taken from the stream.
base::Task<Step<std::string>> read_connect_head(AnyStream& s) {
  std::string head;
  std::uint8_t c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // The check comes after the loop condition, so a head of exactly 16384 bytes that ends in the
    // blank line is accepted, and one still unfinished at that size fails. Without it a proxy that
    // sends no blank line could grow the string until the time limit.
    if (head.size() >= kConnectHeadLimit) co_return Fail(std::string("proxy error: reply head too long"));
    auto n = co_await s.read_some(std::span<std::uint8_t>(&c, 1));
    if (!n) co_return Fail("proxy error: " + n.error().display());
    if (*n == 0) co_return Fail(std::string("proxy error: proxy closed the connection"));
    head.push_back(static_cast<char>(c));
  }
  co_return head;
}

// Asks an HTTP proxy to open a raw connection to the target. On success the stream stands just
// behind the reply head, and what follows on it belongs to the origin.
base::Task<Step<std::monostate>> http_tunnel(AnyStream& s, const Target& t, const ProxyConfig& p) {
  std::string req = "CONNECT " + t.connect_to + " HTTP/1.1\r\nHost: " + t.connect_to + "\r\n";
  if (!p.username.empty()) req += "Proxy-Authorization: " + basic_credentials(p) + "\r\n";
  req += "\r\n";
  if (auto w = co_await base::write_all(s, base::as_bytes(req)); !w) co_return Fail("proxy error: " + w.error().display());
  // The flush has to come before the read: a stream that buffers, as a TLS one may, could
  // otherwise still hold the request while both sides wait.
  if (auto f = co_await s.flush(); !f) co_return Fail("proxy error: " + f.error().display());
  auto head = co_await read_connect_head(s);
  if (!head) co_return Fail(std::move(head.error()));
  // "HTTP/1.x NNN reason"
  unsigned code = 0;
  // In "HTTP/1.1 200 OK" the code is at offsets 9 to 11. Requiring the parse to stop exactly at
  // offset 12 demands three digits: "HTTP/1.1 20 OK" stops at 11 and is malformed. The size test
  // comes first, so that the pointers stay inside the string.
  if (head->size() < 12 || !head->starts_with("HTTP/1.") ||
      std::from_chars(head->data() + 9, head->data() + 12, code).ptr != head->data() + 12) {
    co_return Fail(std::string("proxy error: malformed reply"));
  }
  // Any 2xx opens the tunnel, so 200 and 204 both pass, while 407 (407 / 100 = 4) fails with its
  // code in the text.
  if (code / 100 != 2) co_return Fail("proxy error: CONNECT answered " + std::to_string(code));
  co_return std::monostate{};
}

// Runs the SOCKS5 exchange in its fixed order: method choice, password step if there is one,
// connect request, reply. Each message waits for the answer to the one before. Afterwards the same
// stream carries the origin's bytes.
base::Task<Step<std::monostate>> socks5_tunnel(AnyStream& s, const Target& t, const ProxyConfig& p) {
  using namespace socks;
  auto ex = co_await asio::this_coro::executor;
  BeastStream<AnyStream> io(s, ex);
  auto fail = [](std::string_view text) { return Fail("socks error: " + std::string(text)); };

  base::Bytes out;
  bool with_password = !p.username.empty();
  // One method is offered, chosen by whether a username is set. The proxy must pick that one; any
  // other answer, including a refusal, ends the tunnel below.
  std::vector<std::uint8_t> methods{with_password ? kMethodUserPass : kMethodNoAuth};
  if (auto w = socks5_write_handshake_request(methods, out); !w) co_return fail(w.error().display());
  if (auto w = co_await write_message(io, out); !w) co_return fail(w.error().display());
  base::Bytes buf;
  auto method = co_await read_message<std::uint8_t, SocksError>(io, buf, socks5_decode_handshake_response);
  if (!method) co_return fail(method.error().display());
  if (*method != methods[0]) co_return fail(socks5_unexpected_method_error(*method).display());
  if (with_password) {
    // Each length travels in a single byte, so 255 is the longest value that can be written
    // without being cut.
    if (p.username.size() > 255 || p.password.size() > 255) co_return fail("credentials too long");
    // Username/password message: version 1, name length, name, password length, password. User
    // "ab" with password "c" gives the bytes 1, 2, 'a', 'b', 1, 'c'. The answer is two bytes, the
    // second being zero for success.
    out.assign({1, static_cast<std::uint8_t>(p.username.size())});
    out.insert(out.end(), p.username.begin(), p.username.end());
    out.push_back(static_cast<std::uint8_t>(p.password.size()));
    out.insert(out.end(), p.password.begin(), p.password.end());
    auto w = co_await write_message(io, out);
    // The wipe comes before the result is looked at, so that it also happens when the write
    // failed.
    base::secure_zero(out.data(), out.size());
    if (!w) co_return fail(w.error().display());
    std::uint8_t reply[2] = {};
    auto [ec, n] = co_await asio::async_read(io, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(stream_read_error(ec).display());
    if (reply[1] != 0) co_return fail("authentication refused");
  }

  std::optional<Address> target;
  // With Socks5h the proxy receives the name and resolves it, so no DNS query for the target
  // leaves this machine. With Socks5 the name is resolved here and the first address found is
  // sent; the others are not tried.
  if (p.scheme == ProxyScheme::Socks5h) {
    target.emplace(DomainName{t.host, t.port});
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::as_tuple(asio::use_awaitable));
    if (rec || endpoints.empty()) co_return Fail("dns error: " + (rec ? rec.message() : std::string("no address")));
    target.emplace(socket_addr_from_endpoint(endpoints.begin()->endpoint()));
  }
  out.clear();
  if (auto w = socks5_write_request_header(Socks5Command::Connect, *target, out); !w) co_return fail(w.error().display());
  if (auto w = co_await write_message(io, out); !w) co_return fail(w.error().display());
  auto reply = co_await read_message<Socks5ReplyHeader, SocksError>(io, buf, socks5_decode_response_header);
  if (!reply) co_return fail(reply.error().display());
  if (reply->reply.code != Socks5Reply::kSucceeded) co_return fail(SocksError(reply->reply).display());
  co_return std::monostate{};
}

// The connection to the target, through the proxy when there is one; the
// stream speaks to the origin (TLS included for https).
// h2: the origin chose HTTP/2 by ALPN.
base::Task<Step<AnyStream>> open_connection(const ClientOptions& o, const Target& t, const ProxyConfig* proxy,
                                            bool& h2) {
  static const std::vector<base::Bytes> kHttp11 = {base::Bytes{'h', 't', 't', 'p', '/', '1', '.', '1'}};
  // The order is the client's preference, "h2" first. An https proxy is offered kHttp11 alone,
  // because the CONNECT or forwarded request written to it is HTTP/1.1.
  static const std::vector<base::Bytes> kOrigin = {base::Bytes{'h', '2'}, kHttp11[0]};
  if (!proxy) {
    auto tcp = co_await tcp_connect(t.host, t.port, "tcp");
    if (!tcp || !t.https) co_return tcp;
    co_return co_await tls_wrap(o, t.host, std::move(*tcp), "", kOrigin, &h2);
  }
  auto conn = co_await tcp_connect(proxy->host, proxy->port, "proxy");
  if (!conn) co_return conn;
  if (proxy->scheme == ProxyScheme::Https) {
    conn = co_await tls_wrap(o, proxy->host, std::move(*conn), "proxy", kHttp11);
    if (!conn) co_return conn;
  }
  // SOCKS tunnels both schemes. An HTTP or https proxy tunnels https targets only; for a plain
  // http target the connection stays one to the proxy, and exchange must then send the absolute
  // URL.
  if (proxy->scheme == ProxyScheme::Socks5 || proxy->scheme == ProxyScheme::Socks5h) {
    auto done = co_await socks5_tunnel(*conn, t, *proxy);
    if (!done) co_return Fail(std::move(done.error()));
  } else if (t.https) {
    auto done = co_await http_tunnel(*conn, t, *proxy);
    if (!done) co_return Fail(std::move(done.error()));
  }
  if (!t.https) co_return conn;
  // The origin's TLS runs inside the tunnel, possibly within the proxy's own TLS layer. h2 is
  // written on this path and the direct one only, so it keeps the caller's false for plain http.
  co_return co_await tls_wrap(o, t.host, std::move(*conn), "", kOrigin, &h2);
}

// Errors built with an empty what begin with a space: " tls error: invalid server name" becomes
// "tls error: invalid server name".
std::string trim_text(std::string text) {
  // Keeps the texts that reach the backend short and free of anything but the error itself.
  while (!text.empty() && (text.front() == ' ')) text.erase(text.begin());
  return text;
}

// Lives in send_request's frame and is written by the exchange, so that it can still be read after
// the time limit has ended the exchange.
struct Progress {
  bool head_done = false;
};

// Header fields that belong to one HTTP/1 connection and have no place in HTTP/2.
bool connection_specific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "host";
}

// Sends the request as one stream on a new H2Connection and gathers the reply. The connection and
// the exchange are locals, so leaving by any path, an error included, drops the stream and stops
// the connection's driver. The steps must keep their order: submit, body, head, reply body.
base::Task<std::expected<Response, HttpError>> h2_exchange(const ClientOptions& o, const Request& r, const Target& t,
                                                           AnyStream stream, Progress& progress) {
  auto send_fail = [](std::string text) { return std::unexpected(HttpError{FailureStage::Send, std::move(text)}); };
  auto connection = H2Connection::start(std::move(stream), co_await asio::this_coro::executor);
  H2Headers head{{":method", r.method}, {":scheme", "https"}, {":authority", t.authority}, {":path", t.origin_form}};
  auto add = [&](const std::string& name, const std::string& value) {
    std::string n = lower(name);
    if (connection_specific(n)) return;
    // A later header replaces an earlier one of the same name, so the request's own value wins
    // over a default, and the computed content-length wins over both. Names starting with ':' are
    // exempt from the erasing, which protects the four pseudo headers put in at the start.
    std::erase_if(head, [&](const auto& h) { return h.first == n && !n.starts_with(':'); });
    head.emplace_back(std::move(n), value);
  };
  for (const auto& [name, value] : o.default_headers) add(name, value);
  for (const auto& [name, value] : r.headers) add(name, value);
  // An empty POST or PUT still states "content-length: 0", while an empty GET states no length at
  // all.
  const bool with_body = !r.body.empty() || r.method == "POST" || r.method == "PUT";
  if (with_body) add("content-length", std::to_string(r.body.size()));
  auto submitted = connection->submit(head, !r.body.empty());
  if (!submitted) co_return send_fail("request error: " + submitted.error().display());
  auto& x = **submitted;
  if (!r.body.empty()) {
    // Sent whole with the end mark. A server that answers and closes the stream early without an
    // error does not make this fail, so its reply is still read below.
    if (auto sent = co_await x.send_body(base::as_bytes(r.body), true); !sent) {
      co_return send_fail("request error: " + sent.error().display());
    }
  }
  auto res = co_await x.response_head();
  if (!res) co_return send_fail("reply error: " + res.error().display());
  progress.head_done = true;
  Response resp;
  resp.status = res->status;
  resp.protocol = "h2";
  resp.headers = std::move(res->headers);
  if (auto length = resp.header("content-length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // Refuses an oversized reply before reading its body. A length that does not parse is ignored
    // here, since the running total in the loop applies the same limit.
    if (ec == std::errc{} && n > o.body_limit) {
      co_return std::unexpected(HttpError{FailureStage::Body, "body error: body limit exceeded"});
    }
  }
  if (r.method == "HEAD") co_return resp;
  std::array<std::uint8_t, 16 * 1024> buf{};
  for (;;) {
    auto n = co_await x.read_body(buf);
    if (!n) co_return std::unexpected(HttpError{FailureStage::Body, "body error: " + n.error().display()});
    if (*n == 0) break;
    // Checked before appending, so the collected body stays within the limit: at 1048000 bytes
    // held and a limit of 1048576, a piece of 576 fits and one of 577 fails.
    if (resp.body.size() + *n > o.body_limit) {
      co_return std::unexpected(HttpError{FailureStage::Body, "body error: body limit exceeded"});
    }
    resp.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return resp;
}

// The stage of a failure follows from where it occurs: everything up to the reply head goes
// through send_fail, and only what follows head_done is a Body failure.
base::Task<std::expected<Response, HttpError>> exchange(const ClientOptions& o, const Request& r, Progress& progress) {
  auto send_fail = [](std::string text) { return std::unexpected(HttpError{FailureStage::Send, trim_text(std::move(text))}); };
  auto target = parse_target(r.url);
  if (!target) co_return send_fail(std::move(target.error()));
  const ProxyConfig* proxy = o.proxies.for_target(target->https ? "https" : "http", target->host);
  bool h2 = false;
  auto conn = co_await open_connection(o, *target, proxy, h2);
  if (!conn) co_return send_fail(std::move(conn.error()));
  if (h2) co_return co_await h2_exchange(o, r, *target, std::move(*conn), progress);

  // A proxy that forwards plain http needs the full URL to know where to go. Through a tunnel or
  // on a direct connection the origin gets path and query only.
  bool absolute = proxy && !target->https && (proxy->scheme == ProxyScheme::Http || proxy->scheme == ProxyScheme::Https);
  beast_http::request<beast_http::string_body> req;
  req.version(11);
  req.method_string(r.method);
  req.target(absolute ? target->absolute : target->origin_form);
  req.set(beast_http::field::host, target->authority);
  for (const auto& [name, value] : o.default_headers) req.insert(name, value);
  // The set call replaces a default of the same name, whereas insert above adds beside what is
  // there. The order therefore lets the request override the defaults.
  for (const auto& [name, value] : r.headers) req.set(name, value);
  // Sent only when the proxy itself reads this request. For a tunnel the credentials went into the
  // CONNECT or SOCKS step, and putting them here would hand them to the origin.
  if (absolute && !proxy->username.empty()) req.set(beast_http::field::proxy_authorization, basic_credentials(*proxy));
  req.body() = r.body;
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT") req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  BeastStream<AnyStream> io(*conn, ex);
  auto [wec, written] = co_await beast_http::async_write(io, req, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return send_fail("request error: " + wec.message());
  if (auto f = co_await conn->flush(); !f) co_return send_fail("request error: " + f.error().display());

  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.header_limit(kHeadLimit);
  // The body's limit applies once the head is in: a length over it is a
  // body that cannot be read, not a missing reply.
  parser.body_limit(boost::none);
  // A reply to HEAD may state a length but carries no body; without this the parser would wait for
  // bytes that do not come.
  if (r.method == "HEAD") parser.skip(true);
  auto [hec, hn] = co_await beast_http::async_read_header(io, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return send_fail("reply error: " + hec.message());
  progress.head_done = true;
  if (auto length = parser.content_length(); length && *length > o.body_limit) {
    co_return std::unexpected(HttpError{FailureStage::Body, "body error: body limit exceeded"});
  }
  // Set before the body is read, so that a chunked reply, which states no length in advance, is
  // held to the limit as well.
  parser.body_limit(o.body_limit);
  auto [bec, bn] = co_await beast_http::async_read(io, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)bn;
  auto msg = parser.release();
  Response resp;
  resp.status = msg.result_int();
  resp.protocol = "http/1.1";
  for (const auto& field : msg) resp.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (bec) co_return std::unexpected(HttpError{FailureStage::Body, "body error: " + bec.message()});
  resp.body = std::move(msg.body());
  conn->close();
  co_return resp;
}

}  // namespace

// The returned view points into this Response, so it is valid only while the response lives and
// its headers are left unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view reason_phrase(unsigned status) {
  auto s = beast_http::int_to_status(status);
  // Beast also names a few codes that only some servers use; they are not standard.
  if (s == beast_http::status::unknown || status == 444 || status == 499 || status == 599) {
    return "<unknown status code>";
  }
  auto text = beast_http::obsolete_reason(s);
  return {text.data(), text.size()};
}

// The request is taken by value and stays in this coroutine's frame while exchange uses it by
// reference. The options are a reference throughout, so the caller must keep them alive until the
// awaited result is there.
base::Task<std::expected<Response, HttpError>> send_request(const ClientOptions& options, Request request) {
  Progress progress;
  auto done = co_await within(options.total_limit, exchange(options, request, progress));
  // An empty result means the limit ran out. The head flag then decides the stage: a stall during
  // connect is Send, a stall in the middle of the body is Body.
  if (!done) {
    co_return std::unexpected(
        HttpError{progress.head_done ? FailureStage::Body : FailureStage::Send, std::string(kTimedOutText)});
  }
  co_return std::move(*done);
}

}  // namespace zelmio::core::common::http
