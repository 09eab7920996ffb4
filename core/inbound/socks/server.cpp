#include "core/inbound/socks/server.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "base/stream.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "core/common/stream.h"
#include "core/common/time_limit.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/inbound/http/server.h"
#include "core/common/socks/messages.h"
#include "core/common/socks/socks4.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/proxy/relay.h"

namespace zelmio::core::inbound::socks {

using namespace common::socks;

namespace {

namespace asio = boost::asio;
using engine::EngineError;
using engine::InboundError;

constexpr std::size_t kSocks4ReadBuffer = kSocks4MaxRequest;
constexpr std::size_t kAssociateDrainChunk = 2048;

std::unexpected<EngineError> fail_io(const base::IoError& e) { return std::unexpected(EngineError::io(e)); }
std::unexpected<EngineError> fail_text(std::string text) { return fail_io(base::IoError::other(std::move(text))); }
std::unexpected<EngineError> fail_socks(const SocksError& e) {
  return std::unexpected(EngineError::inbound(InboundError::socks(e.display())));
}
std::unexpected<EngineError> fail_socks4(const Socks4Error& e) {
  return std::unexpected(EngineError::inbound(InboundError::socks4(e.display())));
}

bool is_early_eof(const base::IoError& e) { return e.kind() == base::IoErrorKind::UnexpectedEof; }

// The first letters of the HTTP methods, in either case.
bool starts_http_request(std::uint8_t b) {
  switch (b | 0x20) {
    case 'c':
    case 'd':
    case 'g':
    case 'h':
    case 'o':
    case 'p':
    case 't': return true;
    default: return false;
  }
}

// The reply code of a failed connect: the kind of the error decides.
std::uint8_t connect_failure_reply(const base::IoError& e) {
  if (e.kind() == base::IoErrorKind::ConnectionRefused) return Socks5Reply::kConnectionRefused;
  if (e.kind() == base::IoErrorKind::ConnectionAborted) return Socks5Reply::kHostUnreachable;
  return Socks5Reply::kNetworkUnreachable;
}

// What a client sends during its handshake, read as it comes: one read
// takes whatever is waiting, so a greeting or a request costs one system
// call rather than one per field, and each message is decoded from the
// front. Bytes behind the last message (payload that a client sent without
// waiting for its reply) stay here and are passed on first, so nothing the
// client sent is lost or reordered.
class HandshakeBuffer {
 public:
  // Room for a greeting, an authentication and a request sent in one go.
  static constexpr std::size_t kSize = 2048;

  base::ByteView pending() const { return base::ByteView(bytes_).subspan(start_, end_ - start_); }
  void consume(std::size_t n) { start_ += n; }

  // Reads once, so that at least `total` bytes could be pending; false when
  // the client has ended its stream.
  base::Task<base::Result<bool>> fill(relay::TcpStream& s, std::size_t total) {
    if (bytes_.empty()) bytes_.resize(kSize);
    if (start_ > 0 && start_ + total > bytes_.size()) {
      std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == bytes_.size()) co_return base::fail(base::IoErrorKind::InvalidData, "socks handshake too long");
    auto n = co_await read_client(s, std::span<std::uint8_t>(bytes_).subspan(end_));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return false;
    end_ += *n;
    co_return true;
  }

  // The bytes behind the handshake in a buffer of their own size; the
  // handshake's buffer goes, so an idle relay holds none of it.
  base::Bytes take_rest() {
    base::Bytes rest(pending().begin(), pending().end());
    release();
    return rest;
  }
  void release() {
    bytes_ = base::Bytes();
    start_ = end_ = 0;
  }

 private:
  // A peer that has shut its side down or is gone reads as the end.
  static base::Task<base::Result<std::size_t>> read_client(relay::TcpStream& s, std::span<std::uint8_t> buf) {
    auto n = co_await common::read_some_now(s, buf);
    if (!n && (n.error().kind() == base::IoErrorKind::NotConnected)) co_return std::size_t{0};
    co_return n;
  }

  base::Bytes bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Decodes the next message from the front of what the client has sent,
// reading more while the decoder needs it.
template <class T, class E, class Decode>
base::Task<std::expected<T, E>> next_message(relay::TcpStream& s, HandshakeBuffer& in, Decode decode) {
  for (;;) {
    auto r = decode(in.pending());
    if (r.done()) {
      in.consume(r.consumed());
      co_return std::move(r.value());
    }
    if (r.failed()) co_return std::unexpected(std::move(r.error()));
    auto got = co_await in.fill(s, r.needed());
    if (!got) co_return std::unexpected(E(std::move(got.error())));
    if (!*got) co_return std::unexpected(E(base::IoError(base::IoErrorKind::UnexpectedEof, std::string(base::kEarlyEofText))));
  }
}

// Replies are written at once, on this thread, while the socket has room.
base::Task<base::VoidResult> reply(relay::TcpStream& s, base::ByteView bytes) {
  return common::write_all_now(s, bytes);
}

// The reply to a request, after `owed`: the reply to the greeting, when it
// was held back to go out with the first reply to the request (one write,
// not two).
base::Task<base::VoidResult> reply5(relay::TcpStream& s, base::Bytes& owed, std::uint8_t code,
                                    const common::Address& bound) {
  auto bytes = socks5_encode_response_header(Socks5Reply{code}, bound);
  if (!bytes) co_return std::unexpected(base::IoError::other(bytes.error().display()));
  if (owed.empty()) co_return co_await reply(s, *bytes);
  base::Bytes all = std::exchange(owed, base::Bytes());
  all.insert(all.end(), bytes->begin(), bytes->end());
  co_return co_await reply(s, all);
}

// The same with no greeting reply owed.
base::Task<base::VoidResult> reply5(relay::TcpStream& s, std::uint8_t code, const common::Address& bound) {
  base::Bytes none;
  co_return co_await reply5(s, none, code, bound);
}

// Sends a held-back greeting reply on its own, where the request gets none.
base::Task<void> settle(relay::TcpStream& s, base::Bytes& owed) {
  if (owed.empty()) co_return;
  base::Bytes bytes = std::exchange(owed, base::Bytes());
  (void)co_await reply(s, bytes);
}

base::Task<base::VoidResult> reply4(relay::TcpStream& s, std::uint8_t code) {
  auto bytes = socks4_encode_response(Socks4ResultCode{code});
  co_return co_await reply(s, bytes);
}

// Routes and opens the destination of a CONNECT; nothing (and no reply)
// when no line is focused.
base::Task<std::optional<base::Result<proxy::AutoProxyStream>>> open_destination(const SocksShared& sh,
                                                                                 common::Address destination) {
  auto line = proxy::load_focus_outbound(*sh.focus);
  if (!line) co_return std::nullopt;
  co_return co_await proxy::auto_proxy_connect(sh.context, std::move(*line), std::move(destination));
}

// A request that passed its handshake, with what the serving step needs.
struct Socks5Pending {
  Socks5Request request;
  base::Bytes early;           // client bytes read behind the request
  base::Bytes greeting_reply;  // held back to go out with the first reply to the request
};
struct Socks4Pending {
  Socks4Request request;
  base::Bytes buf;           // the reader's buffer: the request, then early client bytes
  std::size_t consumed = 0;  // end of the request in buf
  std::size_t filled = 0;    // end of the bytes read
};
struct HttpPending {};
// The end of the handshake: the task's result when the client is done with,
// or the request to serve. A struct, not a bare variant: the awaitable
// operators behind the time limit would merge a variant's alternatives into
// their own.
struct Greeted {
  template <class T>
  Greeted(T v) : step(std::move(v)) {}
  std::variant<ClientResult, Socks5Pending, Socks4Pending, HttpPending> step;
};

base::Task<Greeted> socks5_handshake(relay::TcpStream& s, HandshakeBuffer& in, const common::SocketAddr& peer,
                                     const SocksShared& sh) {
  auto methods = co_await next_message<std::vector<std::uint8_t>, SocksError>(s, in, socks5_decode_handshake_request);
  if (!methods) {
    if (const auto* io = methods.error().get<base::IoError>(); io && is_early_eof(*io)) co_return ClientResult{};
    co_return fail_socks(methods.error());
  }
  std::uint8_t method = socks5_choose_method(*methods, !sh.users->empty());
  auto method_reply = socks5_encode_handshake_response(method);
  // A client that sent its request without waiting for this reply finds
  // the two replies in one write: the bytes and their order are the same.
  if (method == kMethodNoAuth) {
    if (auto waiting = socks5_decode_request_header(in.pending()); waiting.done()) {
      in.consume(waiting.consumed());
      co_return Socks5Pending{std::move(waiting.value()), in.take_rest(),
                              base::Bytes(method_reply.begin(), method_reply.end())};
    }
  }
  if (auto w = co_await reply(s, method_reply); !w) co_return fail_io(w.error());
  if (method == kMethodNoAcceptable) co_return fail_text("currently not support these socks authentication methods");

  if (method == kMethodUserPass) {
    auto auth = co_await next_message<Socks5AuthRequest, SocksError>(s, in, socks5_decode_auth_request);
    if (!auth) {
      (void)co_await reply(s, socks5_encode_auth_response(socks_error_reply(auth.error()).code));
      co_return fail_text("socks Authentication Initial request failed");
    }
    auto name = base::as_text(auth->username);
    auto password = base::as_text(base::view(auth->password));
    if (!base::is_valid_utf8(name)) {
      (void)co_await reply(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("socks Authentication Initial request uname contains invaid characters");
    }
    if (!base::is_valid_utf8(password)) {
      (void)co_await reply(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("socks Authentication Initial request passwd contains invaid characters");
    }
    if (!socks_check_user(*sh.users, name, password)) {
      (void)co_await reply(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("Username/Password Authentication failed, user: " + std::string(name));
    }
    if (auto w = co_await reply(s, socks5_encode_auth_response(kAuthSuccess)); !w) {
      co_return fail_io(w.error());
    }
  }

  auto request = co_await next_message<Socks5Request, SocksError>(s, in, socks5_decode_request_header);
  if (!request) {
    (void)co_await reply5(s, socks_error_reply(request.error()).code, common::Address(peer));
    co_return fail_socks(request.error());
  }
  co_return Socks5Pending{std::move(*request), in.take_rest(), {}};
}

base::Task<ClientResult> serve_socks5(relay::TcpStream& s, const common::SocketAddr& peer, const SocksShared& sh,
                                      Socks5Pending pending) {
  auto* request = &pending.request;
  base::Bytes owed = std::move(pending.greeting_reply);
  switch (request->command) {
    case Socks5Command::Connect: {
      if (sh.mode == NetworkMode::Udp) {
        if (auto w = co_await reply5(s, owed, Socks5Reply::kCommandNotSupported, request->address); !w) {
          co_return fail_io(w.error());
        }
        co_return ClientResult{};
      }
      auto opened = co_await open_destination(sh, request->address);
      if (!opened) {
        co_await settle(s, owed);
        co_return std::unexpected(EngineError::inbound(InboundError::no_focus_outbound()));
      }
      if (!*opened) {
        const common::Address unspecified(common::SocketAddrV4{});
        if (auto w = co_await reply5(s, owed, connect_failure_reply(opened->error()), unspecified); !w) {
          co_return fail_io(w.error());
        }
        co_return fail_io(opened->error());
      }
      auto& stream = **opened;
      auto local = stream.local_addr();
      if (!local) {
        co_await settle(s, owed);
        co_return fail_io(local.error());
      }
      if (auto w = co_await reply5(s, owed, Socks5Reply::kSucceeded, common::Address(*local)); !w) {
        co_return fail_io(w.error());
      }
      common::TcpTransport client(std::move(s));
      base::Bytes early = std::move(pending.early);
      auto relayed = co_await proxy::socks_establish_tunnel(client, stream, early);
      if (!relayed) co_return fail_io(relayed.error());
      co_return ClientResult{};
    }
    case Socks5Command::Bind: {
      if (auto w = co_await reply5(s, owed, Socks5Reply::kCommandNotSupported, request->address); !w) {
        co_return fail_io(w.error());
      }
      co_return ClientResult{};
    }
    case Socks5Command::UdpAssociate: {
      if (!udp_enabled(sh.mode)) {
        if (auto w = co_await reply5(s, owed, Socks5Reply::kCommandNotSupported, request->address); !w) {
          co_return fail_io(w.error());
        }
        co_return ClientResult{};
      }
      // The relay serves this client while the connection is open: from
      // its address, and from the port its request named, if any.
      std::optional<UdpClientGrants::Lease> lease;
      if (sh.udp_grants) {
        auto ep = common::to_endpoint<asio::ip::udp>(peer);
        lease.emplace(UdpClientGrants::grant(sh.udp_grants, ep.address(), request->address.port()));
      }
      if (auto w = co_await reply5(s, owed, Socks5Reply::kSucceeded, common::Address(sh.udp_relay_addr)); !w) {
        co_return fail_io(w.error());
      }
      // The association lives in the relay; this connection only has to be
      // held open until the client lets go of it. The drain's buffer is its
      // own, not a part of every connection's frame.
      auto sink = std::make_unique<std::uint8_t[]>(kAssociateDrainChunk);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink.get(), kAssociateDrainChunk),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return ClientResult{};
      }
    }
  }
  co_return ClientResult{};
}

// SOCKS4 requests end at a zero byte, so they are read into a buffer of
// their own size limit, starting with what the first read brought.
base::Task<Greeted> socks4_handshake(relay::TcpStream& s, HandshakeBuffer& in) {
  base::Bytes buf(kSocks4ReadBuffer);
  auto first = in.pending();
  std::copy(first.begin(), first.end(), buf.begin());
  std::size_t filled = first.size();
  in.release();
  for (;;) {
    auto r = socks4_decode_request(base::ByteView(buf).first(filled));
    if (r.done()) {
      std::size_t consumed = r.consumed();
      co_return Socks4Pending{std::move(r.value()), std::move(buf), consumed, filled};
    }
    if (r.failed()) {
      if (const auto* io = r.error().get<base::IoError>(); io && is_early_eof(*io)) co_return ClientResult{};
      co_return fail_socks4(r.error());
    }
    auto n = co_await common::read_some_now(s, std::span<std::uint8_t>(buf).subspan(filled));
    if (!n) co_return fail_socks4(Socks4Error(std::move(n.error())));
    // A request cut short by the end of the stream is dropped quietly.
    if (*n == 0) co_return ClientResult{};
    filled += *n;
  }
}

base::Task<ClientResult> serve_socks4(relay::TcpStream& s, const SocksShared& sh, Socks4Pending pending) {
  auto* request = &pending.request;
  auto& buf = pending.buf;
  std::size_t consumed = pending.consumed;
  std::size_t filled = pending.filled;
  if (request->command == Socks5Command::Bind || sh.mode == NetworkMode::Udp) {
    if (auto w = co_await reply4(s, Socks4ResultCode::kRejectedOrFailed); !w) co_return fail_io(w.error());
    co_return ClientResult{};
  }
  auto opened = co_await open_destination(sh, request->destination);
  if (!opened) co_return std::unexpected(EngineError::inbound(InboundError::no_focus_outbound()));
  if (!*opened) {
    auto kind = opened->error().kind();
    bool refused = kind == base::IoErrorKind::ConnectionRefused || kind == base::IoErrorKind::ConnectionAborted;
    auto code = refused ? Socks4ResultCode::kCannotConnectToIdentd : Socks4ResultCode::kRejectedOrFailed;
    if (auto w = co_await reply4(s, code); !w) co_return fail_io(w.error());
    co_return fail_io(opened->error());
  }
  auto& stream = **opened;
  if (auto w = co_await reply4(s, Socks4ResultCode::kGranted); !w) co_return fail_io(w.error());
  // Bytes the client sent right behind its request were read with it; they
  // go out first.
  if (consumed < filled) {
    auto early = std::span<const std::uint8_t>(buf).subspan(consumed, filled - consumed);
    if (auto w = co_await base::write_all(stream, early); !w) {
      co_return fail_io(w.error());
    }
  }
  buf = base::Bytes();
  common::TcpTransport client(std::move(s));
  auto relayed = co_await proxy::socks_establish_tunnel(client, stream);
  if (!relayed) co_return fail_io(relayed.error());
  co_return ClientResult{};
}

base::Task<engine::InboundResult> run_udp_relay(UdpRelaySettings udp, std::shared_ptr<const engine::AppContext> ctx,
                                                std::shared_ptr<engine::FocusOutboundSlot> focus) {
  return socks5_udp_relay_run(std::move(udp), std::move(ctx), std::move(focus));
}

}  // namespace

bool socks_check_user(const UserTable& users, std::string_view name, std::string_view password) {
  auto it = users.find(name);
  return it != users.end() && it->second == password;
}

namespace {

// From the first byte to the end of the request: the part a client could
// stall in before anything is routed or connected.
base::Task<Greeted> greet(relay::TcpStream& stream, HandshakeBuffer& in, const common::SocketAddr& peer,
                          const SocksShared& sh) {
  auto first = co_await in.fill(stream, 1);
  if (!first) co_return fail_io(first.error());
  if (!*first) co_return ClientResult{};
  std::uint8_t b = in.pending()[0];
  if (b == kSocks4Version) co_return co_await socks4_handshake(stream, in);
  if (b == kSocks5Version) co_return co_await socks5_handshake(stream, in, peer, sh);
  if (starts_http_request(b)) co_return HttpPending{};
  char hex[4];
  std::snprintf(hex, sizeof hex, "%x", b);
  co_return fail_text("unsupported socks version " + std::string(hex));
}

}  // namespace

base::Task<ClientResult> socks_handle_client(relay::TcpStream& stream, common::SocketAddr peer,
                                             std::shared_ptr<const SocksShared> shared) {
  HandshakeBuffer in;
  auto greeting = greet(stream, in, peer, *shared);
  auto greeted = co_await common::within_on(stream, engine::engine_timings().inbound_handshake, std::move(greeting));
  if (!greeted) co_return fail_io(base::IoError(base::IoErrorKind::TimedOut, "socks handshake timeout"));
  auto& step = greeted->step;
  if (auto* done = std::get_if<ClientResult>(&step)) co_return std::move(*done);
  if (auto* p5 = std::get_if<Socks5Pending>(&step)) co_return co_await serve_socks5(stream, peer, *shared, std::move(*p5));
  if (auto* p4 = std::get_if<Socks4Pending>(&step)) co_return co_await serve_socks4(stream, *shared, std::move(*p4));
  // The bytes read so far begin the first HTTP request.
  base::Bytes head = in.take_rest();
  co_await http::http_connection_task(std::move(stream), shared->http, head);
  co_return ClientResult{};
}

base::Task<void> socks_connection_task(relay::TcpStream stream, common::SocketAddr peer,
                                       std::shared_ptr<const SocksShared> shared) {
  // Per-client failures are not reported anywhere: the client learnt of
  // them from the replies.
  (void)co_await socks_handle_client(stream, peer, std::move(shared));
}

base::Task<engine::InboundResult> socks_accept_loop(relay::TcpListener listener, std::shared_ptr<SocksShared> shared) {
  // Clients run in parallel with each other and with this loop, and end
  // with it: when the engine stops the inbound, its open relays close too.
  auto ex = base::root_executor(co_await asio::this_coro::executor);
  base::TaskGroup connections;
  shared->http = http::http_proxy_handler_new(shared->context, shared->focus, ex);
  std::shared_ptr<const SocksShared> clients = std::move(shared);
  for (;;) {
    // Each client lives on one event loop, the least busy one.
    auto placed = co_await relay::tcp_listener_accept_placed(listener, ex);
    if (!placed) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    auto& [accepted, place] = *placed;
    connections.spawn(place.loop, socks_connection_task(std::move(accepted.stream), accepted.peer, clients),
                      std::move(place.lease));
  }
}

base::Task<engine::InboundResult> socks_inbound_run(SocksInbound inbound) {
  auto shared = std::make_shared<SocksShared>();
  shared->context = inbound.context;
  shared->focus = inbound.focus;
  shared->users = inbound.users ? inbound.users : std::make_shared<const UserTable>();
  shared->mode = inbound.mode;
  shared->udp_relay_addr = inbound.udp_relay_addr;
  if (inbound.udp) {
    shared->udp_grants = std::make_shared<UdpClientGrants>();
    inbound.udp->grants = shared->udp_grants;
  }

  if (inbound.listener && inbound.udp) {
    auto ex = co_await asio::this_coro::executor;
    // Both servers are parts of this one task: stopping it stops both, and
    // it ends only after both have let go of their sockets.
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, socks_accept_loop(std::move(*inbound.listener), shared), asio::deferred),
            asio::co_spawn(ex, run_udp_relay(std::move(*inbound.udp), inbound.context, inbound.focus), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto pick = [](const std::exception_ptr& e, engine::InboundResult r) -> engine::InboundResult {
      if (e) return std::unexpected(InboundError::io(base::IoError::other("socks server ended")));
      return r;
    };
    if (order[0] == 0) co_return pick(e1, std::move(r1));
    co_return pick(e2, std::move(r2));
  }
  if (inbound.listener) co_return co_await socks_accept_loop(std::move(*inbound.listener), shared);
  if (inbound.udp) co_return co_await run_udp_relay(std::move(*inbound.udp), inbound.context, inbound.focus);
  co_return engine::InboundResult{};
}

}  // namespace zelmio::core::inbound::socks
