#include "core/inbound/socks/server.h"

#include <cstdio>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "core/common/stream.h"
#include "core/common/time_limit.h"
#include "core/context/context.h"
#include "core/context/state.h"
#include "core/context/timings.h"
#include "core/inbound/http/server.h"
#include "core/common/socks/io.h"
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

// The first byte, left in the socket; nothing when the peer has closed.
base::Task<base::Result<std::optional<std::uint8_t>>> peek_first_byte(relay::TcpStream& s) {
  std::uint8_t b = 0;
  auto [ec, n] = co_await s.async_receive(asio::buffer(&b, 1), relay::TcpStream::message_peek,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof || ec == asio::error::shut_down || ec == asio::error::not_connected ||
      (!ec && n == 0)) {
    co_return std::optional<std::uint8_t>();
  }
  if (ec) co_return std::unexpected(base::io_error(ec));
  co_return std::optional<std::uint8_t>(b);
}

base::Task<base::VoidResult> reply5(relay::TcpStream& s, std::uint8_t code, const common::Address& bound) {
  auto bytes = socks5_encode_response_header(Socks5Reply{code}, bound);
  if (!bytes) co_return std::unexpected(base::IoError::other(bytes.error().display()));
  co_return co_await write_message(s, *bytes);
}

base::Task<base::VoidResult> reply4(relay::TcpStream& s, std::uint8_t code) {
  auto bytes = socks4_encode_response(Socks4ResultCode{code});
  co_return co_await write_message(s, bytes);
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

base::Task<Greeted> socks5_handshake(relay::TcpStream& s, const common::SocketAddr& peer, const SocksShared& sh) {
  base::Bytes buf;
  auto methods = co_await read_message<std::vector<std::uint8_t>, SocksError>(s, buf, socks5_decode_handshake_request);
  if (!methods) {
    if (const auto* io = methods.error().get<base::IoError>(); io && is_early_eof(*io)) co_return ClientResult{};
    co_return fail_socks(methods.error());
  }
  std::uint8_t method = socks5_choose_method(*methods, !sh.users->empty());
  if (auto w = co_await write_message(s, socks5_encode_handshake_response(method)); !w) co_return fail_io(w.error());
  if (method == kMethodNoAcceptable) co_return fail_text("currently not support these socks authentication methods");

  if (method == kMethodUserPass) {
    auto auth = co_await read_message<Socks5AuthRequest, SocksError>(s, buf, socks5_decode_auth_request);
    if (!auth) {
      (void)co_await write_message(s, socks5_encode_auth_response(socks_error_reply(auth.error()).code));
      co_return fail_text("socks Authentication Initial request failed");
    }
    auto name = base::as_text(auth->username);
    auto password = base::as_text(base::view(auth->password));
    if (!base::is_valid_utf8(name)) {
      (void)co_await write_message(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("socks Authentication Initial request uname contains invaid characters");
    }
    if (!base::is_valid_utf8(password)) {
      (void)co_await write_message(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("socks Authentication Initial request passwd contains invaid characters");
    }
    if (!socks_check_user(*sh.users, name, password)) {
      (void)co_await write_message(s, socks5_encode_auth_response(kAuthFailure));
      co_return fail_text("Username/Password Authentication failed, user: " + std::string(name));
    }
    if (auto w = co_await write_message(s, socks5_encode_auth_response(kAuthSuccess)); !w) {
      co_return fail_io(w.error());
    }
  }

  auto request = co_await read_message<Socks5Request, SocksError>(s, buf, socks5_decode_request_header);
  if (!request) {
    (void)co_await reply5(s, socks_error_reply(request.error()).code, common::Address(peer));
    co_return fail_socks(request.error());
  }
  co_return Socks5Pending{std::move(*request)};
}

base::Task<ClientResult> serve_socks5(relay::TcpStream& s, const common::SocketAddr& peer, const SocksShared& sh,
                                      Socks5Pending pending) {
  auto* request = &pending.request;
  switch (request->command) {
    case Socks5Command::Connect: {
      if (sh.mode == NetworkMode::Udp) {
        if (auto w = co_await reply5(s, Socks5Reply::kCommandNotSupported, request->address); !w) {
          co_return fail_io(w.error());
        }
        co_return ClientResult{};
      }
      auto opened = co_await open_destination(sh, request->address);
      if (!opened) co_return std::unexpected(EngineError::inbound(InboundError::no_focus_outbound()));
      if (!*opened) {
        const common::Address unspecified(common::SocketAddrV4{});
        if (auto w = co_await reply5(s, connect_failure_reply(opened->error()), unspecified); !w) {
          co_return fail_io(w.error());
        }
        co_return fail_io(opened->error());
      }
      auto& stream = **opened;
      auto local = stream.local_addr();
      if (!local) co_return fail_io(local.error());
      if (auto w = co_await reply5(s, Socks5Reply::kSucceeded, common::Address(*local)); !w) {
        co_return fail_io(w.error());
      }
      common::TcpTransport client(std::move(s));
      auto relayed = co_await proxy::socks_establish_tunnel(client, stream);
      if (!relayed) co_return fail_io(relayed.error());
      co_return ClientResult{};
    }
    case Socks5Command::Bind: {
      if (auto w = co_await reply5(s, Socks5Reply::kCommandNotSupported, request->address); !w) {
        co_return fail_io(w.error());
      }
      co_return ClientResult{};
    }
    case Socks5Command::UdpAssociate: {
      if (!udp_enabled(sh.mode)) {
        if (auto w = co_await reply5(s, Socks5Reply::kCommandNotSupported, request->address); !w) {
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
      if (auto w = co_await reply5(s, Socks5Reply::kSucceeded, common::Address(sh.udp_relay_addr)); !w) {
        co_return fail_io(w.error());
      }
      // The association lives in the relay; this connection only has to be
      // held open until the client lets go of it.
      std::array<std::uint8_t, kAssociateDrainChunk> sink{};
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return ClientResult{};
      }
    }
  }
  co_return ClientResult{};
}

base::Task<Greeted> socks4_handshake(relay::TcpStream& s) {
  base::Bytes buf(kSocks4ReadBuffer);
  std::size_t filled = 0;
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
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + filled, buf.size() - filled),
                                              asio::as_tuple(asio::use_awaitable));
    // A request cut short by the end of the stream is dropped quietly.
    if (ec == asio::error::eof) co_return ClientResult{};
    if (ec) co_return fail_socks4(Socks4Error(base::io_error(ec)));
    filled += n;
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
base::Task<Greeted> greet(relay::TcpStream& stream, const common::SocketAddr& peer, const SocksShared& sh) {
  auto first = co_await peek_first_byte(stream);
  if (!first) co_return fail_io(first.error());
  if (!*first) co_return ClientResult{};
  std::uint8_t b = **first;
  if (b == kSocks4Version) co_return co_await socks4_handshake(stream);
  if (b == kSocks5Version) co_return co_await socks5_handshake(stream, peer, sh);
  if (starts_http_request(b)) co_return HttpPending{};
  char hex[4];
  std::snprintf(hex, sizeof hex, "%x", b);
  co_return fail_text("unsupported socks version " + std::string(hex));
}

}  // namespace

base::Task<ClientResult> socks_handle_client(relay::TcpStream& stream, common::SocketAddr peer,
                                             std::shared_ptr<const SocksShared> shared) {
  auto greeting = greet(stream, peer, *shared);
  auto greeted = co_await common::within(engine::engine_timings().inbound_handshake, std::move(greeting));
  if (!greeted) co_return fail_io(base::IoError(base::IoErrorKind::TimedOut, "socks handshake timeout"));
  auto& step = greeted->step;
  if (auto* done = std::get_if<ClientResult>(&step)) co_return std::move(*done);
  if (auto* p5 = std::get_if<Socks5Pending>(&step)) co_return co_await serve_socks5(stream, peer, *shared, std::move(*p5));
  if (auto* p4 = std::get_if<Socks4Pending>(&step)) co_return co_await serve_socks4(stream, *shared, std::move(*p4));
  co_await http::http_connection_task(std::move(stream), shared->http);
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
    // Each client lives on one event loop, the next in turn.
    auto loop = base::next_loop(ex);
    auto accepted = co_await relay::tcp_listener_accept(listener, loop);
    if (!accepted) {
      co_await base::sleep_for(engine::engine_timings().accept_error_pause);
      continue;
    }
    connections.spawn(loop, socks_connection_task(std::move(accepted->stream), accepted->peer, clients));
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
