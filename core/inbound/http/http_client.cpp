#include "core/inbound/http/http_client.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "base/runtime.h"
#include "core/common/cert.h"
#include "platform/system_roots.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/common/beast_stream.h"
#include "core/inbound/http/relay_message.h"
#include "core/proxy/auto_proxy_stream.h"

namespace zelmio::core::inbound::http {

namespace {

namespace asio = boost::asio;

// Watches an idle connection: anything a read brings while nobody has asked
// for anything (the end of the stream, an error, stray bytes) ends it.
base::Task<void> idle_watch(HttpConnection c) {
  std::array<std::uint8_t, 1> b{};
  auto n = co_await c->stream.read_some(b);
  // A byte taken is lost to the next exchange, stopped or not.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!(n && *n > 0) && cs.cancelled() != asio::cancellation_type::none) co_return;
  c->closed = true;
}

// A plain socket straight to the origin needs no watch: whether the origin
// closed it or sent something unasked-for while it sat idle shows without
// waiting when it is taken, as a peek that finds anything but "nothing yet".
bool idle_socket_clean(relay::TcpStream& socket) {
  std::uint8_t b = 0;
#ifdef _WIN32
  // Winsock has no per-call MSG_DONTWAIT: the socket is non-blocking for the peek.
  boost::system::error_code ec, ignored;
  bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  if (ec) return false;
  socket.receive(asio::buffer(&b, 1), asio::socket_base::message_peek, ec);
  socket.non_blocking(was_non_blocking, ignored);
  return ec == asio::error::would_block;
#else
  for (;;) {
    auto n = ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
#endif
}

// Moves a socket onto the event loop ex runs on, unless it is there already.
// A socket serves the loop that registered it: waiting on it from another
// loop makes every read and write complete there first and then hop over,
// two thread wake-ups per step of every exchange. A pooled connection goes
// to whichever client comes next, on any loop, so it follows its user.
// False when the socket could not be moved (it is then closed).
[[nodiscard]] bool move_to_loop(OriginConnection& connection, relay::TcpStream& socket, const base::Executor& ex) {
#ifdef _WIN32
  (void)connection;
  (void)socket;
  (void)ex;
  return true;  // a Winsock socket cannot leave its completion port
#else
  auto& here = asio::query(ex, asio::execution::context);
  if (&asio::query(socket.get_executor(), asio::execution::context) == &here) return true;
  boost::system::error_code ec;
  if (!connection.socket_protocol) {
    auto local = socket.local_endpoint(ec);
    if (ec) return false;
    connection.socket_protocol = local.protocol();
  }
  auto fd = socket.release(ec);
  if (ec) return false;
  relay::TcpStream moved(ex);
  moved.assign(*connection.socket_protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  relay::adopt_own_descriptor(moved);
  socket = std::move(moved);
  return true;
#endif
}

}  // namespace

// An idle connection with its watch; dropping it stops the watch, and the
// connection closes once the watch has let go of it.
struct HttpClientPool::Idle {
  HttpConnection connection;
  Clock::time_point returned;
  base::JoinHandle<void> watch;

  Idle(HttpConnection c, Clock::time_point t, base::JoinHandle<void> w)
      : connection(std::move(c)), returned(t), watch(std::move(w)) {}
  Idle(Idle&&) = default;
  Idle& operator=(Idle&&) = default;
  ~Idle() { watch.abort(); }
};

struct HttpClientPool::Origin {
  PoolKey key;
  Clock::time_point used;
  std::deque<Idle> idle;
};

HttpClientPool::HttpClientPool(Clock::duration lifetime, base::Executor ex) : lifetime_(lifetime), ex_(std::move(ex)) {}
HttpClientPool::~HttpClientPool() = default;

void HttpClientPool::purge_locked(Clock::time_point now) {
  std::erase_if(origins_, [&](const std::unique_ptr<Origin>& o) { return now - o->used >= lifetime_; });
}

HttpClientPool::Origin* HttpClientPool::find_locked(const PoolKey& key) {
  for (auto it = origins_.begin(); it != origins_.end(); ++it) {
    if ((*it)->key == key) {
      // The most recently used origin moves to the back.
      auto o = std::move(*it);
      origins_.erase(it);
      origins_.push_back(std::move(o));
      return origins_.back().get();
    }
  }
  return nullptr;
}

base::Task<HttpConnection> HttpClientPool::take_cached_connection(const PoolKey& key) {
  const auto loop = base::root_executor(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<Idle> entry;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      purge_locked(now);
      auto* origin = find_locked(key);
      if (!origin) co_return nullptr;
      origin->used = now;
      while (!origin->idle.empty()) {
        Idle front = std::move(origin->idle.front());
        origin->idle.pop_front();
        auto age = now > front.returned ? now - front.returned : Clock::duration::zero();
        if (age >= lifetime_ || front.connection->is_closed()) continue;  // dropped here
        entry.emplace(std::move(front));
        break;
      }
    }
    if (!entry) co_return nullptr;
    // The watch must have let go of the stream before anyone else reads it.
    if (entry->watch) {
      entry->watch.abort();
      (void)co_await entry->watch.join(asio::as_tuple(asio::use_awaitable));
    } else if (auto* socket = entry->connection->stream.direct_socket()) {
      if (!idle_socket_clean(*socket) ||
          !move_to_loop(*entry->connection, *socket, loop)) {
        entry->connection->closed = true;
      }
    }
    if (!entry->connection->is_closed()) co_return std::move(entry->connection);
  }
}

void HttpClientPool::put_back(const PoolKey& key, HttpConnection connection) {
  connection->busy = false;
  // An HTTP/2 connection's own task watches it; a plain one straight to the
  // origin is looked at when it is taken.
  base::JoinHandle<void> watch;
  if (!connection->h2 && !connection->stream.direct_socket()) watch = base::spawn(ex_, idle_watch(connection));
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  purge_locked(now);
  auto* origin = find_locked(key);
  if (!origin) {
    origins_.push_back(std::make_unique<Origin>(Origin{key, now, {}}));
    origin = origins_.back().get();
  }
  origin->used = now;
  origin->idle.emplace_back(std::move(connection), now, std::move(watch));
}

std::size_t HttpClientPool::idle_count(const PoolKey& key) {
  std::lock_guard lock(mu_);
  auto* origin = find_locked(key);
  return origin ? origin->idle.size() : 0;
}

std::shared_ptr<HttpClientPool> create_http_client_pool(base::Executor ex) {
  return std::make_shared<HttpClientPool>(engine::engine_timings().http_pool_lifetime, base::root_executor(ex));
}

std::optional<PoolKey> http_pool_key(const RequestUri& uri) {
  auto addr = http_host_addr(uri);
  if (!addr) return std::nullopt;
  return PoolKey{uri.scheme.value_or("http"), std::move(*addr)};
}

std::shared_ptr<const tls::ClientConfig> http_client_tls_config() {
  static const std::shared_ptr<const tls::ClientConfig> config = []() -> std::shared_ptr<const tls::ClientConfig> {
    common::install_default_provider_once();
    auto stage = tls::client_config_builder();
    if (!stage) return nullptr;
    tls::RootCertStore roots = common::builtin_root_store();
    for (const auto& der : platform::system_roots()) (void)tls::root_store_add(roots, der);
    auto c = tls::with_no_client_auth(tls::with_root_store(std::move(*stage), std::move(roots)));
    c.alpn_list = {base::Bytes{'h', '2'}, base::Bytes{'h', 't', 't', 'p', '/', '1', '.', '1'}};
    return std::make_shared<const tls::ClientConfig>(std::move(c));
  }();
  return config;
}

namespace {

// The server name of an https origin: its host without the brackets of an
// IPv6 literal, as an address or a DNS name.
base::Result<tls::ServerName> origin_server_name(const common::Address& address) {
  std::string host;
  if (const auto* d = address.domain()) {
    host = d->name;
  } else {
    host = address.socket_addr()->to_string();
    host.erase(host.rfind(':'));
  }
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (auto ip = tls::parse_ip_address(host)) return tls::ServerName{*ip};
  if (auto dns = tls::DnsName::parse(host)) return tls::ServerName{*dns};
  return base::fail(base::IoErrorKind::InvalidInput, "invalid dnsname \"" + host + "\"");
}

}  // namespace

base::Task<base::Result<HttpConnection>> open_http_connection(std::shared_ptr<const engine::AppContext> context,
                                                              const engine::FocusOutboundSlot& slot,
                                                              const PoolKey& key,
                                                              std::shared_ptr<const tls::ClientConfig> tls) {
  if (key.scheme != "http" && key.scheme != "https") {
    co_return base::fail(base::IoErrorKind::InvalidInput, std::string(kInvalidSchemeText));
  }
  auto line = proxy::load_focus_outbound(slot);
  if (!line) co_return base::fail_other(std::string(kNoOutboundText));
  auto stream = co_await proxy::auto_proxy_connect(std::move(context), std::move(*line), key.address);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (key.scheme == "http") co_return std::make_shared<OriginConnection>(HttpClientStream(std::move(*stream)));

  auto name = origin_server_name(key.address);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (!tls) tls = http_client_tls_config();
  if (!tls) co_return base::fail_other("no tls configuration");
  tls::TlsConnector connector{tls};
  auto secured = co_await tls::tls_connect(connector, std::move(*name), std::move(*stream));
  if (!secured) co_return std::unexpected(std::move(secured.error().error));
  if (secured->alpn_protocol() == base::Bytes{'h', '2'}) {
    auto ex = base::root_executor(co_await asio::this_coro::executor);
    auto h2 = common::http::H2Connection::start(common::AnyStream(std::move(*secured)), ex);
    co_return std::make_shared<OriginConnection>(std::move(h2));
  }
  co_return std::make_shared<OriginConnection>(HttpClientStream(std::move(*secured)));
}

namespace {

namespace bh = boost::beast::http;

// Fields that belong to one HTTP/1 connection and have no place in HTTP/2.
bool h2_forbidden(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The request over HTTP/2: its target as the pseudo-header fields, its
// headers in lower case without the connection-specific ones, and its body
// read from the client piece by piece.
base::Task<std::expected<ForwardedResponse, HttpClientError>> send_h2(PoolKey key, HttpConnection connection,
                                                                     ClientRequest request, HttpClientPool* pool) {
  auto& req = request.parser.get();
  auto uri = parse_request_uri(req.target());
  std::string authority;
  std::string path = "/";
  if (uri) {
    // Without user information, which has no place in an authority sent on.
    if (uri->authority) authority = http_authority_host(*uri->authority);
    path = http_origin_form(req.method(), *uri);
  }
  if (authority.empty()) {
    if (auto h = req.find(bh::field::host); h != req.end()) authority = std::string(h->value());
  }
  common::http::H2Headers head{{":method", std::string(req.method_string())},
                               {":scheme", key.scheme},
                               {":authority", authority},
                               {":path", path}};
  for (const auto& field : req) {
    auto name = lower_text(field.name_string());
    if (h2_forbidden(name)) continue;
    head.emplace_back(std::move(name), std::string(field.value()));
  }
  const bool has_body = !request.parser.is_done();
  auto fail = [&](const base::IoError& e) {
    return std::unexpected(HttpClientError::http(asio::error::connection_reset, e.display()));
  };
  auto submitted = connection->h2->submit(head, has_body);
  if (!submitted) {
    co_return std::unexpected(HttpClientError::http(asio::error::operation_aborted, std::string(kNotReadyText)));
  }
  auto exchange = std::move(*submitted);
  if (has_body) {
    auto& body = request.parser.get().body();
    std::array<char, kBodyPiece> piece;
    while (!request.parser.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await bh::async_read(request.client, request.client_buffer, request.parser,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec == bh::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(HttpClientError::http(ec));
      std::size_t got = piece.size() - body.size;
      auto sent = co_await exchange->send_body(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), got),
          request.parser.is_done());
      if (!sent) co_return fail(sent.error());
    }
  }
  auto res = co_await exchange->response_head();
  if (!res) co_return fail(res.error());
  // Multiplexed: the connection serves others while this body streams.
  if (pool) pool->put_back(key, connection);
  ForwardedResponse out{std::move(key), std::move(connection), nullptr, true, std::move(exchange), std::move(*res)};
  co_return out;
}

}  // namespace

namespace {

// How much one read from an origin may take at once.
constexpr std::size_t kOriginRead = 16 * 1024;

// The request out and the final response head in, on the origin stream as
// the caller drives it; the parser of that head, or the first error.
template <class Origin, class Flush>
base::Task<std::expected<std::unique_ptr<ResponseParser>, boost::system::error_code>> exchange_heads(
    Origin& origin, OriginConnection& connection, ClientRequest& request, Flush flush) {
  if (auto ec = co_await relay_message(request.parser, request.client, request.client_buffer, origin, false,
                                       connection.piece, flush);
      ec) {
    co_return std::unexpected(ec);
  }
  const bool head_request = request.parser.get().method() == bh::verb::head;
  // Reads take what the buffer has room for: a response head and a small
  // body in one read, not in pieces of the buffer's first 512 bytes.
  if (connection.buffer.capacity() < kOriginRead) connection.buffer.reserve(kOriginRead);
  for (;;) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    auto [ec, n] = co_await bh::async_read_header(origin, connection.buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    auto status = parser->get().result_int();
    // Interim answers (100 Continue and the like) are the origin's business
    // with the request; the client gets the final one.
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return parser;
  }
}

base::Task<boost::system::error_code> no_flush() { co_return boost::system::error_code{}; }

}  // namespace

base::Task<std::expected<ForwardedResponse, HttpClientError>> send_on_connection(PoolKey key, HttpConnection connection,
                                                                                 ClientRequest request,
                                                                                 HttpClientPool* pool) {
  if (!connection || connection->busy || connection->is_closed()) {
    co_return std::unexpected(HttpClientError::http(asio::error::operation_aborted, std::string(kNotReadyText)));
  }
  if (connection->h2) co_return co_await send_h2(std::move(key), std::move(connection), request, pool);
  connection->busy = true;
  std::expected<std::unique_ptr<ResponseParser>, boost::system::error_code> head;
  if (auto* socket = connection->stream.direct_socket()) {
    // Straight to the origin the stream adds nothing to the socket.
    head = co_await exchange_heads(*socket, *connection, request, no_flush);
  } else {
    common::BeastStream<HttpClientStream> origin(connection->stream, co_await asio::this_coro::executor);
    auto flush = [&]() -> base::Task<boost::system::error_code> {
      auto f = co_await connection->stream.flush();
      co_return f ? boost::system::error_code{} : common::beast_error_code(f.error());
    };
    head = co_await exchange_heads(origin, *connection, request, flush);
  }
  if (!head) {
    connection->closed = true;
    co_return std::unexpected(HttpClientError::http(head.error()));
  }
  auto parser = std::move(*head);
  const auto& res = parser->get();
  const auto status = res.result_int();
  bool keep = http_check_keep_alive(res.version(), res, false) && !parser->need_eof() && status != 101;
  co_return ForwardedResponse{std::move(key), std::move(connection), std::move(parser), keep, nullptr, {}};
}

base::Task<std::expected<ForwardedResponse, HttpClientError>> http_client_pool_send(
    HttpClientPool& pool, std::shared_ptr<const engine::AppContext> context, const engine::FocusOutboundSlot& slot,
    const RequestUri& uri, ClientRequest request, std::shared_ptr<const tls::ClientConfig> tls) {
  auto key = http_pool_key(uri);
  if (!key) co_return std::unexpected(HttpClientError::io(base::IoError(base::IoErrorKind::InvalidInput, "no address")));
  auto connection = co_await pool.take_cached_connection(*key);
  if (!connection) {
    auto opened = co_await open_http_connection(std::move(context), slot, *key, std::move(tls));
    if (!opened) co_return std::unexpected(HttpClientError::io(std::move(opened.error())));
    connection = std::move(*opened);
  }
  co_return co_await send_on_connection(std::move(*key), std::move(connection), request, &pool);
}

void http_client_pool_finish(HttpClientPool& pool, ForwardedResponse response) {
  auto& c = response.connection;
  // An HTTP/2 connection went back when its head came.
  if (c && c->h2) return;
  if (!c || c->closed || !response.keep_alive || !response.parser || !response.parser->is_done() ||
      c->buffer.size() != 0) {
    return;
  }
  pool.put_back(response.key, std::move(c));
}

}  // namespace zelmio::core::inbound::http
