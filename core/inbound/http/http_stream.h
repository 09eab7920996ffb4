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

#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/proxy/auto_proxy_stream.h"
#include "core/relay/tcp.h"
#include "tls/stream/stream.h"

namespace zelmio::core::inbound::http {

class HttpClientStream {
 public:
  using Tls = tls::TlsStream<proxy::AutoProxyStream>;

  HttpClientStream() = default;
  explicit HttpClientStream(proxy::AutoProxyStream plain) : v_(std::move(plain)) {}
  explicit HttpClientStream(Tls tls) : v_(std::move(tls)) {}

  bool is_tls() const { return std::holds_alternative<Tls>(v_); }
  // The socket of a plain stream straight to the origin, which passes bytes
  // as they are and counts nothing: callers may drive it directly.
  relay::TcpStream* direct_socket() {
    auto* p = std::get_if<proxy::AutoProxyStream>(&v_);
    auto* d = p ? p->direct() : nullptr;
    return d ? &d->socket() : nullptr;
  }

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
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
  static base::Task<base::Result<std::size_t>> closed_result() {
    co_return base::fail(base::IoErrorKind::NotConnected, "no transport");
  }
  static base::Task<base::VoidResult> nothing() { co_return base::VoidResult{}; }

  std::variant<std::monostate, proxy::AutoProxyStream, Tls> v_;
};

static_assert(base::AsyncStream<HttpClientStream>);

}  // namespace zelmio::core::inbound::http
