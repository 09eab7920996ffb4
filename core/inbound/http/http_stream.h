#pragma once
// The transport under one origin connection of the HTTP proxy's forwarding
// pool: the stream the route-and-connect step opened to the origin (direct,
// or through the line), used as it is for http origins, or carrying our TLS
// client for https ones. Through a line the line's stream counts what passes
// it both ways: for the TLS form that is the TLS records, sent and received,
// protection overhead included. A direct stream counts nothing.
//
// The empty form belongs to an HTTP/2 origin connection, whose transport
// its own driving task owns.
//
// Two forms are a bare socket with at most a codec over it: straight to the
// origin, and through a Shadowsocks line without a plugin. Whatever the far
// end does while such a connection is idle shows on the socket itself (or
// as bytes the codec took in), and nothing but the socket waits on an event
// loop, so the pool checks them when it takes them instead of watching them,
// and moves their socket to the event loop of whoever takes them.

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/outbound/shadowsocks/tcprelay/client_stream.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/relay/tcp.h"
#include "tls/stream/stream.h"

namespace zelmio::core::inbound::http {

class HttpClientStream {
 public:
  using Tls = tls::TlsStream<proxy::AutoProxyStream>;

  using ShadowsocksLine = outbound::shadowsocks::tcprelay::ShadowsocksClientStream<common::TcpTransport>;

  HttpClientStream() = default;
  explicit HttpClientStream(proxy::AutoProxyStream plain) : v_(std::move(plain)) {
    // The line's stream sits on the heap behind the outbound stream, so the
    // pointer stays good when this one moves.
    auto* p = std::get_if<proxy::AutoProxyStream>(&v_)->proxied();
    if (p && p->stream.kind() == outbound::ProxyStreamKind::Shadowsocks) line_ = p->stream.get<ShadowsocksLine>();
  }
  explicit HttpClientStream(Tls tls) : v_(std::move(tls)) {}
  HttpClientStream(HttpClientStream&& o) noexcept : v_(std::move(o.v_)), line_(std::exchange(o.line_, nullptr)) {}
  HttpClientStream& operator=(HttpClientStream&& o) noexcept {
    v_ = std::move(o.v_);
    line_ = std::exchange(o.line_, nullptr);
    return *this;
  }

  bool is_tls() const { return std::holds_alternative<Tls>(v_); }
  // The socket of a plain stream straight to the origin, which passes bytes
  // as they are and counts nothing: callers may drive it directly.
  relay::TcpStream* direct_socket() {
    auto* p = std::get_if<proxy::AutoProxyStream>(&v_);
    auto* d = p ? p->direct() : nullptr;
    return d ? &d->socket() : nullptr;
  }
  // The socket of the two bare forms (see above), else null.
  relay::TcpStream* bare_socket() {
    if (line_) return &line_->transport().socket();
    return direct_socket();
  }
  // Whether the codec over a bare socket holds bytes it took in and has not
  // handed out. It holds none when its stream may end where it stands
  // (between chunks, or with opened payload waiting) and it has room for
  // the next read (which it has not while opened payload waits); once a
  // stream cipher's IV is in, bytes go straight to the reader.
  bool holds_input() {
    if (!line_) return false;
    auto& codec = line_->codec();
    if (codec.reads_direct()) return false;
    return !codec.finish() || codec.read_space().empty();
  }

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (line_) return read_line(buf);
    if (auto* p = std::get_if<proxy::AutoProxyStream>(&v_)) return p->read_some(buf);
    if (auto* t = std::get_if<Tls>(&v_)) return t->read_some(buf);
    return closed_result();
  }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    if (auto* p = std::get_if<proxy::AutoProxyStream>(&v_)) return p->write_some(data);
    if (auto* t = std::get_if<Tls>(&v_)) return t->write_some(data);
    return closed_result();
  }
  base::Task<base::VoidResult> flush() {
    if (auto* p = std::get_if<proxy::AutoProxyStream>(&v_)) return p->flush();
    if (auto* t = std::get_if<Tls>(&v_)) return t->flush();
    return nothing();
  }
  base::Task<base::VoidResult> shutdown_write() {
    if (auto* p = std::get_if<proxy::AutoProxyStream>(&v_)) return p->shutdown_write();
    if (auto* t = std::get_if<Tls>(&v_)) return t->shutdown_write();
    return nothing();
  }
  void close() {
    if (auto* p = std::get_if<proxy::AutoProxyStream>(&v_)) p->close();
    if (auto* t = std::get_if<Tls>(&v_)) t->close();
  }

 private:
  // A plain line's read, counted as the outbound stream counts it, with the
  // socket's wait left to the event loop: a read that finds nothing (the
  // answer is never there yet when its request has just gone out) costs no
  // system call and no change of what the loop waits for.
  base::Task<base::Result<std::size_t>> read_line(std::span<std::uint8_t> buf) {
    auto& socket = line_->transport().socket();
    auto n = co_await line_->read_some_via(
        buf, [&socket](std::span<std::uint8_t> b) { return common::read_some_now(socket, b, /*try_first=*/false); });
    if (n) std::get<proxy::AutoProxyStream>(v_).proxied()->counters->add_rx(*n);
    co_return n;
  }
  static base::Task<base::Result<std::size_t>> closed_result() {
    co_return base::fail(base::IoErrorKind::NotConnected, "no transport");
  }
  static base::Task<base::VoidResult> nothing() { co_return base::VoidResult{}; }

  std::variant<std::monostate, proxy::AutoProxyStream, Tls> v_;
  ShadowsocksLine* line_ = nullptr;  // the plain Shadowsocks line's stream, if that is the form
};

static_assert(base::AsyncStream<HttpClientStream>);

}  // namespace zelmio::core::inbound::http
