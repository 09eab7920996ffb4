#pragma once
// The opened connection to a line's server in one of its protocol forms: the
// protocol layers stacked over the TCP transport (core/common/stream.h), the
// form's kind and, for the Shadowsocks forms, the line's method, which the
// relay sizes its buffers by. Dropping the stream closes the connection
// without a closing exchange. A stream is used by one task at a time.

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/common/stream.h"
#include "core/outbound/shadowsocks/method.h"

namespace zelmio::core::outbound {

enum class ProxyStreamKind : std::uint8_t { Socks5, Shadowsocks, ShadowsocksObfs, ShadowsocksShadowTls, AnyTls };

class ProxyStream {
 public:
  // local is the address of the socket to the server, taken when the
  // transport was connected: the SOCKS inbound announces it to its client.
  ProxyStream(ProxyStreamKind kind, common::AnyStream stream, common::SocketAddr local,
              std::optional<shadowsocks::ShadowsocksMethod> method = std::nullopt)
      : kind_(kind), method_(method), local_(local), stream_(std::move(stream)) {}

  ProxyStreamKind kind() const { return kind_; }
  // The Shadowsocks method of the three Shadowsocks forms.
  std::optional<shadowsocks::ShadowsocksMethod> method() const { return method_; }
  const common::SocketAddr& local_addr() const { return local_; }

  // Payload bytes into buf; 0 at the end of the stream.
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) { return stream_.read_some(buf); }
  // Payload bytes taken. An empty write is meaningful: a Shadowsocks stream
  // sends its request header alone with it.
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return stream_.write_some(data);
  }
  // Sends what the form holds back; only a TLS layer does.
  base::Task<base::VoidResult> flush() { return stream_.flush(); }
  bool holds_back() const { return stream_.holds_back(); }
  // Ends the sending side of the protocol.
  base::Task<base::VoidResult> shutdown_write() { return stream_.shutdown_write(); }
  void close() { stream_.close(); }

  // The protocol stack when it is an S, else null.
  template <base::AsyncStream S>
  S* get() {
    return stream_.get<S>();
  }

 private:
  ProxyStreamKind kind_;
  std::optional<shadowsocks::ShadowsocksMethod> method_;
  common::SocketAddr local_;
  common::AnyStream stream_;
};

static_assert(base::AsyncStream<ProxyStream>);

// The Socks5 form: the TCP stream to an upstream SOCKS5 server after its
// CONNECT exchange, over which the payload flows unchanged.
[[nodiscard]] base::Result<ProxyStream> socks5_proxy_stream(common::TcpTransport transport);

}  // namespace zelmio::core::outbound
