#pragma once
// The opened connection to a line's server in one of its protocol forms.
// Each form implements the four stream operations over the TCP socket it
// owns; dropping the stream closes that socket without a closing exchange.
// A stream is used by one task at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task.h"
#include "core/common/address.h"
#include "core/outbound/shadowsocks/method.h"
#include "core/relay/tcp.h"

namespace zelmio::core::outbound {

enum class ProxyStreamKind : std::uint8_t { Socks5, Shadowsocks, ShadowsocksObfs, ShadowsocksShadowTls, AnyTls };

// One protocol form's operations.
class ProxyStreamImpl {
 public:
  virtual ~ProxyStreamImpl() = default;
  // Payload bytes into buffer; 0 at the end of the stream.
  virtual base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Payload bytes taken. An empty write is meaningful: a Shadowsocks stream
  // sends its request header alone with it.
  virtual base::Task<base::Result<std::size_t>> write_some(base::ByteView data) = 0;
  // Sends what the form buffers (only AnyTLS buffers its records).
  virtual base::Task<base::VoidResult> flush() = 0;
  // Ends the sending side of the protocol.
  virtual base::Task<base::VoidResult> shutdown() = 0;
  // The local address of the socket to the server.
  virtual base::Result<common::SocketAddr> local_addr() const = 0;
};

class ProxyStream {
 public:
  ProxyStream(ProxyStreamKind kind, std::unique_ptr<ProxyStreamImpl> impl,
              std::optional<shadowsocks::ShadowsocksMethod> method = std::nullopt)
      : kind_(kind), method_(method), impl_(std::move(impl)) {}

  ProxyStreamKind kind() const { return kind_; }
  // The Shadowsocks method of the three Shadowsocks forms.
  std::optional<shadowsocks::ShadowsocksMethod> method() const { return method_; }

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) { return impl_->read_some(buffer); }
  base::Task<base::Result<std::size_t>> write_some(base::ByteView data) { return impl_->write_some(data); }
  base::Task<base::VoidResult> flush() { return impl_->flush(); }
  base::Task<base::VoidResult> shutdown() { return impl_->shutdown(); }
  base::Result<common::SocketAddr> local_addr() const { return impl_->local_addr(); }

 private:
  ProxyStreamKind kind_;
  std::optional<shadowsocks::ShadowsocksMethod> method_;
  std::unique_ptr<ProxyStreamImpl> impl_;
};

// The Socks5 form: the TCP stream to an upstream SOCKS5 server after its
// CONNECT exchange, over which the payload flows unchanged.
ProxyStream socks5_proxy_stream(relay::TcpStream stream);

// What a stream-cipher Shadowsocks reader's failed decryption becomes: an
// I/O error of kind Other showing "decrypt failed".
base::IoError decrypt_failed_io_error();

}  // namespace zelmio::core::outbound
