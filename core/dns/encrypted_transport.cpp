/*
 * Carries DNS queries over TLS, either as length-prefixed messages (DoT) or as HTTP POST requests
 * (DoH), where the protocol agreed in the handshake picks HTTP/2 or HTTP/1.1. dot_exchange and
 * doh_exchange open a connection for a single query. The pool's exchange goes through attempt,
 * which takes a kept connection from the shared State or opens one, runs the query and returns
 * what can be used again. State's mutex is held for bookkeeping alone, not across network waits.
 */
#include "core/dns/encrypted_transport.h"

#include <array>
#include <deque>
#include <charconv>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio_error.h"
#include "base/settings.h"
#include "core/common/beast_stream.h"
#include "core/common/cert.h"
#include "core/common/http/h2.h"
#include "core/common/setting_keys.h"
#include "core/common/time_limit.h"
#include "tls/client/config.h"
#include "tls/stream/stream.h"

namespace zelmio::core::dns {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

// The connector used when the options name none.
base::Task<base::Result<common::AnyStream>> plain_connect(common::SocketAddr to) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(common::to_endpoint<asio::ip::tcp>(to), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::io_error(ec));
  // Queries are small single writes; without this the kernel could hold one back to merge it with
  // later data.
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return common::AnyStream(common::TcpTransport(std::move(s)));
}

// The connection to the upstream with TLS set up; h2 tells whether the
// server chose HTTP/2.
base::Task<base::Result<common::AnyStream>> open(const EncryptedEndpoint& ep, const EncryptedDnsOptions& o,
                                                 std::vector<base::Bytes> alpn, bool* h2) {
  // An IP literal is tried first, then a DNS name; text that is neither is refused before any
  // connection is made.
  std::optional<tls::ServerName> name;
  if (auto ip = tls::parse_ip_address(ep.tls_name)) {
    name.emplace(*ip);
  } else if (auto dns = tls::DnsName::parse(ep.tls_name)) {
    name.emplace(*dns);
  } else {
    co_return base::fail(base::IoErrorKind::InvalidInput, "invalid dnsname \"" + ep.tls_name + "\"");
  }
  auto config = o.tls;
  if (!config) {
    auto built = encrypted_dns_tls_config();
    if (!built) co_return std::unexpected(built.error());
    config = *built;
  }
  // The local copy keeps the connector alive in this coroutine's frame: a connector written as a
  // capturing lambda coroutine reads its captures from the closure while it runs.
  auto connect = o.connect ? o.connect : DnsConnector(plain_connect);
  // Two layers come back: the outer is empty when the limit ran out, the inner is the connector's
  // own result. The limit covers the connect but not the TLS handshake after it.
  auto tcp = co_await common::within(o.connect_limit, connect(ep.address));
  if (!tcp) co_return base::fail(base::IoErrorKind::TimedOut, "connect timed out");
  if (!*tcp) co_return std::unexpected(tcp->error());
  tls::TlsConnector connector{config};
  auto stream = co_await tls::tls_connect(connector, std::move(*name), std::move(**tcp), std::move(alpn));
  if (!stream) co_return std::unexpected(std::move(stream.error().error));
  // False as well when the server picked no protocol, which for DoH leads to HTTP/1.1. DoT passes
  // a null pointer, as it has nothing to choose.
  if (h2) *h2 = stream->alpn_protocol() == base::Bytes{'h', '2'};
  co_return common::AnyStream(std::move(*stream));
}

// Just the error side of the result matters; success is an empty placeholder. A type such as
// "Some/Type ; a=b" is cut at the semicolon, loses its trailing space and is lowered to
// "some/type" before the comparison.
base::Result<base::Bytes> check_doh_answer(unsigned status, std::optional<std::string_view> type) {
  if (status != 200) return base::fail(base::IoErrorKind::InvalidData, "upstream answered status " + std::to_string(status));
  std::string t(type.value_or(""));
  // Parameters after ";" do not change what the body is.
  if (auto semi = t.find(';'); semi != std::string::npos) t.erase(semi);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t != kDnsMessageType) {
    return base::fail(base::IoErrorKind::InvalidData,
                      "upstream answered content type " + std::string(type.value_or("(none)")));
  }
  return base::Bytes{};
}

// Names are compared exactly, which works because HTTP/2 sends field names in lower case. The
// first match wins.
std::optional<std::string_view> find_header(const common::http::H2Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<base::Bytes> too_long() { return base::fail(base::IoErrorKind::InvalidData, "reply too long"); }

// One DoT exchange on an open connection; it can carry the next one after.
base::Task<base::Result<base::Bytes>> dot_on(common::AnyStream& stream, base::ByteView query) {
  // The length goes first, high byte before low: a query of 300 bytes is prefixed with 1 and 44 (1
  // * 256 + 44). Callers have already bounded the query's size.
  base::Bytes out{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  out.insert(out.end(), query.begin(), query.end());
  if (auto w = co_await base::write_all(stream, out); !w) co_return std::unexpected(w.error());
  // A layered stream may still hold written bytes, and the server cannot answer a query it has not
  // received.
  if (auto f = co_await stream.flush(); !f) co_return std::unexpected(f.error());
  std::array<std::uint8_t, 2> length{};
  if (auto r = co_await base::read_exact(stream, length); !r) co_return std::unexpected(r.error());
  // Two bytes cannot express more than 65535, so the allocation is bounded without a further
  // check. A length of 0 gives an empty reply.
  base::Bytes reply((std::size_t{length[0]} << 8) | length[1]);
  if (auto r = co_await base::read_exact(stream, reply); !r) co_return std::unexpected(r.error());
  co_return std::move(reply);
}

// One DoH exchange on an HTTP/2 connection; *answered tells whether the
// response head came (after it, a failure is no reason to ask again).
base::Task<base::Result<base::Bytes>> doh_h2_on(common::http::H2Connection& connection, const EncryptedEndpoint& ep,
                                                base::ByteView query, bool* answered) {
  // HTTP/2 requires the names starting with a colon to come before the ordinary fields.
  common::http::H2Headers head{{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", ep.tls_name},
                               {":path", std::string(kDohPath)},
                               {"accept", std::string(kDnsMessageType)},
                               {"content-type", std::string(kDnsMessageType)},
                               {"content-length", std::to_string(query.size())}};
  auto x = connection.submit(head, true);
  if (!x) co_return std::unexpected(x.error());
  if (auto sent = co_await (*x)->send_body(query, true); !sent) co_return std::unexpected(sent.error());
  // The returns up to and including this one leave *answered false, so a caller on a kept
  // connection may still ask again.
  auto res = co_await (*x)->response_head();
  if (!res) co_return std::unexpected(res.error());
  *answered = true;
  if (auto ok = check_doh_answer(res->status, find_header(res->headers, "content-type")); !ok) {
    co_return std::unexpected(ok.error());
  }
  base::Bytes body;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await (*x)->read_body(buf);
    if (!n) co_return std::unexpected(n.error());
    // A read of 0 bytes marks the end of the body.
    if (*n == 0) break;
    // Checked before appending, so the body never grows past the limit, whatever length the server
    // announced.
    if (body.size() + *n > kMaxDnsMessage) co_return too_long();
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return std::move(body);
}

// One DoH exchange over HTTP/1.1; *reusable tells whether the connection
// may carry another (the server keeps it alive and sent nothing more).
base::Task<base::Result<base::Bytes>> doh_h1_on(common::AnyStream& stream, const EncryptedEndpoint& ep,
                                                base::ByteView query, bool* reusable) {
  // 11 is Beast's way of writing HTTP version 1.1.
  bh::request<bh::string_body> req{bh::verb::post, std::string(kDohPath), 11};
  req.set(bh::field::host, ep.tls_name);
  req.set(bh::field::accept, kDnsMessageType);
  req.set(bh::field::content_type, kDnsMessageType);
  req.body().assign(reinterpret_cast<const char*>(query.data()), query.size());
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  common::BeastStream<common::AnyStream> io(stream, co_await asio::this_coro::executor);
  auto [wec, wn] = co_await bh::async_write(io, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(base::io_error(wec));
  if (auto f = co_await stream.flush(); !f) co_return std::unexpected(f.error());
  boost::beast::flat_buffer buffer;
  bh::response_parser<bh::string_body> parser;
  // Limits are set before reading starts, so an endless header or body ends in a parser error
  // instead of growing memory.
  parser.header_limit(16 * 1024);
  parser.body_limit(kMaxDnsMessage);
  // The head is read on its own so that a wrong status or content type is refused without waiting
  // for the body. Bytes read past the head stay in buffer, which is why the body read below must
  // be given the same one.
  auto [hec, hn] = co_await bh::async_read_header(io, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return base::fail(base::IoErrorKind::InvalidData, "reply error: " + hec.message());
  std::optional<std::string_view> type;
  if (auto it = parser.get().find(bh::field::content_type); it != parser.get().end()) type = it->value();
  if (auto ok = check_doh_answer(parser.get().result_int(), type); !ok) co_return std::unexpected(ok.error());
  auto [bec, bn] = co_await bh::async_read(io, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (bec == bh::error::body_limit) co_return too_long();
  if (bec) co_return base::fail(base::IoErrorKind::UnexpectedEof, "reply error: " + bec.message());
  *reusable = parser.get().keep_alive() && buffer.size() == 0;
  const auto& text = parser.get().body();
  co_return base::Bytes(text.begin(), text.end());
}

// Listed in order of preference, HTTP/2 first, since one such connection can carry several queries
// at once.
std::vector<base::Bytes> doh_alpn() {
  return {base::Bytes{'h', '2'}, base::Bytes{'h', 't', 't', 'p', '/', '1', '.', '1'}};
}

}  // namespace

// Built on the first call and kept for the process, a failure included, so later changes to the
// settings have no effect here. Callers arriving during the build wait for it and get the same
// result.
base::Result<std::shared_ptr<const tls::ClientConfig>> encrypted_dns_tls_config() {
  static std::once_flag flag;
  static std::optional<base::Result<std::shared_ptr<const tls::ClientConfig>>> config;
  std::call_once(flag, [] {
    config.emplace([]() -> base::Result<std::shared_ptr<const tls::ClientConfig>> {
      common::install_default_provider_once();
      auto stage = tls::client_config_builder();
      if (!stage) return base::fail_other(stage.error().display());
      tls::RootCertStore roots = common::builtin_root_store();
      // Extra roots are added to the built-in ones; when none can be loaded the built-in ones
      // serve alone.
      if (auto extra = common::load_extra_roots(); extra && *extra) {
        // A certificate that is no usable anchor is skipped.
        for (const auto& der : **extra) (void)tls::root_store_add(roots, der);
      }
      auto verified = tls::with_root_store(std::move(*stage), std::move(roots));
      const auto& s = base::settings();
      // If either setting is filled in, both the key and the chain are loaded, and a failure of
      // either fails the configuration instead of connecting without a client certificate.
      if (s.text_or(common::kClientKeySetting, "").empty() && s.text_or(common::kClientChainSetting, "").empty()) {
        return std::make_shared<const tls::ClientConfig>(tls::with_no_client_auth(std::move(verified)));
      }
      auto key = common::load_client_key();
      if (!key) return base::fail(base::IoErrorKind::InvalidInput, key.error());
      auto chain = common::load_client_chain();
      if (!chain) return base::fail(base::IoErrorKind::InvalidInput, chain.error());
      auto c = tls::with_client_cert(std::move(verified), **chain, **key);
      if (!c) return base::fail(base::IoErrorKind::InvalidInput, c.error().display());
      return std::make_shared<const tls::ClientConfig>(std::move(*c));
    }());
  });
  return *config;
}

// The query is a view, so the caller must keep its bytes alive until the task has finished;
// endpoint and options are copies held by the coroutine.
base::Task<base::Result<base::Bytes>> dot_exchange(EncryptedEndpoint endpoint, base::ByteView query,
                                                   EncryptedDnsOptions options) {
  if (query.size() > kMaxDnsMessage) co_return base::fail(base::IoErrorKind::InvalidInput, "query too long");
  // DNS over TLS asks for no application protocol.
  std::vector<base::Bytes> no_alpn;
  auto stream = co_await open(endpoint, options, std::move(no_alpn), nullptr);
  if (!stream) co_return std::unexpected(stream.error());
  auto reply = co_await dot_on(*stream, query);
  // Closed whether or not the exchange succeeded, as nothing keeps this connection.
  stream->close();
  co_return std::move(reply);
}

base::Task<base::Result<base::Bytes>> doh_exchange(EncryptedEndpoint endpoint, base::ByteView query,
                                                   EncryptedDnsOptions options) {
  if (query.size() > kMaxDnsMessage) co_return base::fail(base::IoErrorKind::InvalidInput, "query too long");
  bool h2 = false;
  auto stream = co_await open(endpoint, options, doh_alpn(), &h2);
  if (!stream) co_return std::unexpected(stream.error());
  if (h2) {
    auto connection =
        common::http::H2Connection::start(std::move(*stream), base::root_executor(co_await asio::this_coro::executor));
    // Required by doh_h2_on but not looked at: a single exchange has no second try to decide on.
    bool answered = false;
    co_return co_await doh_h2_on(*connection, endpoint, query, &answered);
  }
  bool reusable = false;
  auto reply = co_await doh_h1_on(*stream, endpoint, query, &reusable);
  stream->close();
  co_return std::move(reply);
}

using Clock = std::chrono::steady_clock;

namespace {

// What one exchange runs on: a kept connection or none yet.
struct Lease {
  // At most one of the two is set. A stream belongs to this exchange alone until it is put back,
  // while an HTTP/2 connection is shared with exchanges running at the same time.
  std::optional<common::AnyStream> stream;
  std::shared_ptr<common::http::H2Connection> h2;
  bool kept() const { return stream || h2; }
};

}  // namespace

// Shared by the pool and its running exchanges. The mutex guards idle, h2 and h2_used; endpoint,
// protocol and options are not changed after construction and are read without it.
struct EncryptedUpstreamPool::State {
  State(EncryptedEndpoint e, EncryptedProtocol p, EncryptedDnsOptions o)
      : endpoint(std::move(e)), protocol(p), options(std::move(o)) {}

  EncryptedEndpoint endpoint;
  EncryptedProtocol protocol;
  EncryptedDnsOptions options;
  std::mutex mu;
  // Idle DoT or HTTP/1.1 connections with the time they were put back,
  // oldest first.
  std::deque<std::pair<common::AnyStream, Clock::time_point>> idle;
  std::shared_ptr<common::http::H2Connection> h2;
  // The time the connection was kept or last handed out, not the time its last reply came.
  Clock::time_point h2_used;

  // Drops what has been idle too long, then prefers the HTTP/2 connection over an idle stream.
  // With an idle limit of 30 s, a stream put back at second 0 is still used at 29 and dropped at
  // 30. Since the deque runs from oldest to newest, the clean-up can stop at the first stream
  // still young enough.
  Lease take_kept() {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    Lease lease;
    if (h2 && (h2->is_closed() || now - h2_used >= options.idle_limit)) h2.reset();
    if (h2) {
      h2_used = now;
      // Copied, not moved: the connection stays in the state for other exchanges to share.
      lease.h2 = h2;
      return lease;
    }
    while (!idle.empty() && now - idle.front().second >= options.idle_limit) idle.pop_front();
    if (!idle.empty()) {
      // The most recently used one is the likeliest to be still open.
      lease.stream = std::move(idle.back().first);
      idle.pop_back();
    }
    return lease;
  }

  void put_back(common::AnyStream stream) {
    std::lock_guard lock(mu);
    // With no idle places the stream is destroyed on return, which also keeps pop_front below from
    // running on an empty deque.
    if (options.max_idle == 0) return;
    // When full, the oldest stream gives way, being the one the server is likeliest to close
    // first.
    if (idle.size() >= options.max_idle) idle.pop_front();
    idle.emplace_back(std::move(stream), Clock::now());
  }

  void keep_h2(const std::shared_ptr<common::http::H2Connection>& c) {
    std::lock_guard lock(mu);
    // Two exchanges that opened at once: the first one's connection stays.
    if (h2 && !h2->is_closed()) return;
    h2 = c;
    h2_used = Clock::now();
  }

  void forget_h2(const std::shared_ptr<common::http::H2Connection>& c) {
    std::lock_guard lock(mu);
    // Compared first, because another exchange may already have replaced the failed connection
    // with a working one.
    if (h2 == c) h2.reset();
  }
};

EncryptedUpstreamPool::EncryptedUpstreamPool(EncryptedEndpoint endpoint, EncryptedProtocol protocol,
                                             EncryptedDnsOptions options)
    : state_(std::make_shared<State>(std::move(endpoint), protocol, std::move(options))) {}

EncryptedUpstreamPool::~EncryptedUpstreamPool() = default;

namespace {

// One try on a kept connection, or on a new one when none is kept or
// `fresh` asks for one; *retry tells whether a failure was on a kept
// connection (which the server may have closed meanwhile).
base::Task<base::Result<base::Bytes>> attempt(std::shared_ptr<EncryptedUpstreamPool::State> st, base::ByteView query,
                                              bool fresh, bool* retry) {
  const bool https = st->protocol == EncryptedProtocol::Https;
  Lease lease = fresh ? Lease{} : st->take_kept();
  // Recorded before the lease is filled below; asked later, kept() would be true for a new
  // connection too and a failure on it would be retried.
  const bool kept = lease.kept();
  *retry = false;
  if (!kept) {
    bool h2 = false;
    auto alpn = https ? doh_alpn() : std::vector<base::Bytes>();
    auto stream = co_await open(st->endpoint, st->options, std::move(alpn), &h2);
    if (!stream) co_return std::unexpected(stream.error());
    if (h2) {
      auto ex = base::root_executor(co_await asio::this_coro::executor);
      lease.h2 = common::http::H2Connection::start(std::move(*stream), ex);
      // Kept before the query is sent, so that exchanges starting meanwhile can share it. If
      // another connection was kept first, this one lives on through the lease until the exchange
      // ends.
      st->keep_h2(lease.h2);
    } else {
      lease.stream = std::move(*stream);
    }
  }
  base::Result<base::Bytes> reply = base::Bytes{};
  // dot_on has no say in this, so a DoT stream is reusable whenever its reply arrived whole;
  // doh_h1_on overwrites it once a reply is complete.
  bool reusable = true;
  if (lease.h2) {
    bool answered = false;
    reply = co_await doh_h2_on(*lease.h2, st->endpoint, query, &answered);
    // Asking again needs both a kept connection and a failure before the response head; a refused
    // status or an overlong body is returned as it is.
    if (!reply && !answered && kept) {
      st->forget_h2(lease.h2);
      *retry = true;
    }
    co_return reply;
  }
  if (https) {
    reply = co_await doh_h1_on(*lease.stream, st->endpoint, query, &reusable);
  } else {
    reply = co_await dot_on(*lease.stream, query);
  }
  // After a failure the stream may hold half a reply that the next query would take for its own,
  // so it is dropped with the lease.
  if (reply && reusable) st->put_back(std::move(*lease.stream));
  *retry = !reply && kept;
  co_return reply;
}

}  // namespace

// Makes at most two attempts: the second runs with fresh set, takes no kept connection and so
// cannot ask for another. The query is a view and must stay valid through both.
base::Task<base::Result<base::Bytes>> EncryptedUpstreamPool::exchange(base::ByteView query) {
  if (query.size() > kMaxDnsMessage) co_return base::fail(base::IoErrorKind::InvalidInput, "query too long");
  // The exchange may outlive the pool's owner by a moment (a cancelled
  // look-up); the state stays with it.
  auto st = state_;
  bool retry = false;
  auto first = co_await attempt(st, query, false, &retry);
  if (!retry) co_return first;
  // The server closes idle connections together: the other kept ones are
  // likely closed as well, so the one more try goes on a new connection.
  co_return co_await attempt(st, query, true, &retry);
}

}  // namespace zelmio::core::dns
