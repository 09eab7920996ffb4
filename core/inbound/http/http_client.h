#pragma once
// The forwarding side of the HTTP proxy: requests that are not CONNECT are
// sent to their origin on a connection of the listener's pool, and the
// origin's answer comes back for the inbound to pass on.
//
// Each new origin connection is opened by the route-and-connect step, so a
// forwarded request goes through the line, straight to the origin, or is
// refused exactly as a CONNECT to the same place would be. A connection
// carries one exchange at a time and goes back to the pool only once its
// response body is complete and the origin allows keep-alive; idle
// connections wait under their origin (scheme, host and port) in arrival
// order and are used oldest first, for at most the pool lifetime (20 s)
// after their return. An idle connection is watched: the origin closing it,
// or sending bytes nobody asked for, ends it before anyone reuses it (a
// plain one straight to the origin is checked as it is taken, without a
// watching task).
//
// https origins are reached over our TLS client with one process-wide
// configuration (the built-in anchors, then the system's; no client
// certificate; ALPN "h2", then "http/1.1"). An origin that chooses "h2"
// gets HTTP/2: its connection carries many exchanges at once and goes back
// to the pool as soon as a response head has come, while the body still
// streams.
//
// Failures come back in two kinds: Io when no connection could be had (the
// inbound answers 500), Http when an obtained connection failed before the
// response head (the inbound closes its client). Nothing is retried.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/common/http/h2.h"
#include "core/inbound/http/http_stream.h"
#include "core/inbound/http/utils.h"
#include "core/relay/tcp.h"
#include "tls/client/config.h"

namespace zelmio::core::engine {
struct AppContext;
class FocusOutboundSlot;
}  // namespace zelmio::core::engine

namespace zelmio::core::inbound::http {

using RequestParser = beast_http::request_parser<beast_http::buffer_body>;
using ResponseParser = beast_http::response_parser<beast_http::buffer_body>;

// The limit of one message head, request or response.
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

inline constexpr std::string_view kNotReadyText = "connection was not ready";
inline constexpr std::string_view kNoOutboundText = "no outbound";
inline constexpr std::string_view kInvalidSchemeText = "invalid scheme";

// An origin: the target's scheme ("http" when it has none) and address.
struct PoolKey {
  std::string scheme;
  common::Address address;
  bool operator==(const PoolKey&) const = default;
};

// The key of an absolute (or at least host-carrying) target.
std::optional<PoolKey> http_pool_key(const RequestUri& uri);

class HttpClientError {
 public:
  enum class Kind { Io, Http };

  static HttpClientError io(base::IoError e) { return HttpClientError(Kind::Io, std::move(e), {}); }
  static HttpClientError http(boost::system::error_code ec, std::string text = {}) {
    return HttpClientError(Kind::Http, base::IoError::other(text.empty() ? ec.message() : std::move(text)), ec);
  }

  Kind kind() const { return kind_; }
  // The I/O error of an Io failure; for Http, the library's text as kind Other.
  const base::IoError& error() const { return error_; }
  const boost::system::error_code& http_code() const { return code_; }
  std::string display() const { return error_.display(); }

 private:
  HttpClientError(Kind k, base::IoError e, boost::system::error_code c)
      : kind_(k), error_(std::move(e)), code_(c) {}
  Kind kind_;
  base::IoError error_;
  boost::system::error_code code_;
};

// One open origin connection. HTTP/1.1: its stream, what has been read
// from it and not yet parsed, and its state. HTTP/2: the connection, whose
// own task owns the stream.
struct OriginConnection {
  explicit OriginConnection(HttpClientStream s) : stream(std::move(s)) {}
  explicit OriginConnection(std::shared_ptr<common::http::H2Connection> c) : h2(std::move(c)) {}
  ~OriginConnection() { stream.close(); }

  bool is_closed() const { return closed || (h2 && h2->is_closed()); }

  HttpClientStream stream;
  std::shared_ptr<common::http::H2Connection> h2;
  boost::beast::flat_buffer buffer;
  std::vector<char> piece;         // body pieces of its exchanges, both ways
  base::Bytes gather;              // each write towards a stream that is not a bare socket
  std::optional<boost::asio::ip::tcp> socket_protocol;  // a direct socket's, once asked
  bool busy = false;               // an exchange is under way
  std::atomic<bool> closed{false};  // the origin closed it, or it failed
};

// The sending handle of a connection, as the pool keeps it.
using HttpConnection = std::shared_ptr<OriginConnection>;

// The request being forwarded: its parser, with the head read and cleaned
// by the inbound, and the client it streams its body from.
struct ClientRequest {
  RequestParser& parser;
  relay::TcpStream& client;
  boost::beast::flat_buffer& client_buffer;
};

// The origin's answer: its head read, its body still to be read through the
// parser from the connection.
struct ForwardedResponse {
  PoolKey key;
  HttpConnection connection;
  std::unique_ptr<ResponseParser> parser;
  bool keep_alive = false;  // the origin allows the connection to be reused
  // Over HTTP/2 instead of the parser: the exchange (its body to read) and
  // the response head.
  std::unique_ptr<common::http::H2Exchange> h2;
  common::http::H2Response h2_head;
};

// The TLS configuration of every https origin in the process, built on
// first use: the default provider, the built-in anchors and then the
// system's (those that do not parse are skipped), no client certificate,
// ALPN "h2" then "http/1.1".
std::shared_ptr<const tls::ClientConfig> http_client_tls_config();

class HttpClientPool {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty pool whose idle connections live for `lifetime` after their
  // return; their watches run on ex.
  HttpClientPool(Clock::duration lifetime, base::Executor ex);
  ~HttpClientPool();
  HttpClientPool(const HttpClientPool&) = delete;

  // The oldest idle connection under key that is neither too old nor closed;
  // others found on the way are dropped.
  base::Task<HttpConnection> take_cached_connection(const PoolKey& key);
  // Puts a connection whose exchange has ended back under key.
  void put_back(const PoolKey& key, HttpConnection connection);

  // The number of idle connections under key (for tests).
  std::size_t idle_count(const PoolKey& key);

 private:
  struct Idle;
  struct Origin;
  void purge_locked(Clock::time_point now);
  Origin* find_locked(const PoolKey& key);

  Clock::duration lifetime_;
  base::Executor ex_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Origin>> origins_;  // least recently used first
};

// An empty pool with the engine's pool lifetime.
std::shared_ptr<HttpClientPool> create_http_client_pool(base::Executor ex);

// Opens a connection for the key: "invalid scheme" (InvalidInput) for a
// scheme other than http and https, "no outbound" when no line is focused,
// the route-and-connect step's error as it is; for https then the TLS
// handshake ("invalid dnsname" + the quoted name for a host that is no
// server name, the TLS error as the stream gives it), with HTTP/2 when the
// origin chooses "h2". `tls` replaces the process-wide configuration (tests).
base::Task<base::Result<HttpConnection>> open_http_connection(std::shared_ptr<const engine::AppContext> context,
                                                              const engine::FocusOutboundSlot& slot,
                                                              const PoolKey& key,
                                                              std::shared_ptr<const tls::ClientConfig> tls = nullptr);

// One exchange on the connection: the request (head and body) out, the
// response head in (interim 1xx answers skipped). Over HTTP/1.1 the head
// goes out as the inbound prepared it (origin-form target, Host); over
// HTTP/2 its target and authority become the pseudo-header fields. A
// connection that is busy or closed refuses with "connection was not
// ready". `pool`, when given, takes an HTTP/2 connection back once the head
// has come.
base::Task<std::expected<ForwardedResponse, HttpClientError>> send_on_connection(PoolKey key, HttpConnection connection,
                                                                                 ClientRequest request,
                                                                                 HttpClientPool* pool = nullptr);

// Forwards one request: an idle connection of the pool, else a new one.
base::Task<std::expected<ForwardedResponse, HttpClientError>> http_client_pool_send(
    HttpClientPool& pool, std::shared_ptr<const engine::AppContext> context, const engine::FocusOutboundSlot& slot,
    const RequestUri& uri, ClientRequest request, std::shared_ptr<const tls::ClientConfig> tls = nullptr);

// After the response body has been passed on in full: the connection goes
// back to the pool when the origin allows it and nothing unasked-for
// followed the response; otherwise it is dropped, which closes it.
void http_client_pool_finish(HttpClientPool& pool, ForwardedResponse response);

}  // namespace zelmio::core::inbound::http
