#include "core/inbound/http/http_client.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "base/runtime.h"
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
        if (age >= lifetime_ || front.connection->closed) continue;  // dropped here
        entry.emplace(std::move(front));
        break;
      }
    }
    if (!entry) co_return nullptr;
    // The watch must have let go of the stream before anyone else reads it.
    entry->watch.abort();
    (void)co_await entry->watch.join(asio::as_tuple(asio::use_awaitable));
    if (!entry->connection->closed) co_return std::move(entry->connection);
  }
}

void HttpClientPool::put_back(const PoolKey& key, HttpConnection connection) {
  connection->busy = false;
  auto watch = base::spawn(ex_, idle_watch(connection));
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

base::Task<base::Result<HttpConnection>> open_http_connection(std::shared_ptr<const engine::AppContext> context,
                                                              const engine::FocusOutboundSlot& slot,
                                                              const PoolKey& key) {
  if (key.scheme != "http" && key.scheme != "https") {
    co_return base::fail(base::IoErrorKind::InvalidInput, std::string(kInvalidSchemeText));
  }
  auto line = proxy::load_focus_outbound(slot);
  if (!line) co_return base::fail_other(std::string(kNoOutboundText));
  if (key.scheme == "https") {
    co_return base::fail(base::IoErrorKind::Unsupported, "https origins are not supported yet");
  }
  auto stream = co_await proxy::auto_proxy_connect(std::move(context), std::move(*line), key.address);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::make_shared<OriginConnection>(HttpClientStream(std::move(*stream)));
}

base::Task<std::expected<ForwardedResponse, HttpClientError>> send_on_connection(PoolKey key, HttpConnection connection,
                                                                                 ClientRequest request) {
  namespace bh = boost::beast::http;
  if (!connection || connection->busy || connection->closed) {
    co_return std::unexpected(HttpClientError::http(asio::error::operation_aborted, std::string(kNotReadyText)));
  }
  connection->busy = true;
  auto fail = [&](boost::system::error_code ec) {
    connection->closed = true;
    return std::unexpected(HttpClientError::http(ec));
  };
  common::BeastStream<HttpClientStream> origin(connection->stream, co_await asio::this_coro::executor);
  auto flush = [&]() -> base::Task<boost::system::error_code> {
    auto f = co_await connection->stream.flush();
    co_return f ? boost::system::error_code{} : common::beast_error_code(f.error());
  };
  if (auto ec = co_await relay_message(request.parser, request.client, request.client_buffer, origin, false, flush);
      ec) {
    co_return fail(ec);
  }

  const bool head_request = request.parser.get().method() == bh::verb::head;
  for (;;) {
    auto parser = std::make_unique<ResponseParser>();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    auto [ec, n] = co_await bh::async_read_header(origin, connection->buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec);
    auto status = parser->get().result_int();
    // Interim answers (100 Continue and the like) are the origin's business
    // with the request; the client gets the final one.
    if (status >= 100 && status < 200 && status != 101) continue;
    const auto& res = parser->get();
    bool keep = http_check_keep_alive(res.version(), res, false) && !parser->need_eof() && status != 101;
    co_return ForwardedResponse{std::move(key), std::move(connection), std::move(parser), keep};
  }
}

base::Task<std::expected<ForwardedResponse, HttpClientError>> http_client_pool_send(
    HttpClientPool& pool, std::shared_ptr<const engine::AppContext> context, const engine::FocusOutboundSlot& slot,
    const RequestUri& uri, ClientRequest request) {
  auto key = http_pool_key(uri);
  if (!key) co_return std::unexpected(HttpClientError::io(base::IoError(base::IoErrorKind::InvalidInput, "no address")));
  auto connection = co_await pool.take_cached_connection(*key);
  if (!connection) {
    auto opened = co_await open_http_connection(std::move(context), slot, *key);
    if (!opened) co_return std::unexpected(HttpClientError::io(std::move(opened.error())));
    connection = std::move(*opened);
  }
  co_return co_await send_on_connection(std::move(*key), std::move(connection), request);
}

void http_client_pool_finish(HttpClientPool& pool, ForwardedResponse response) {
  auto& c = response.connection;
  if (!c || c->closed || !response.keep_alive || !response.parser || !response.parser->is_done() ||
      c->buffer.size() != 0) {
    return;
  }
  pool.put_back(response.key, std::move(c));
}

}  // namespace zelmio::core::inbound::http
