#pragma once
// The transport under one origin connection of the HTTP proxy's forwarding
// pool: the stream the route-and-connect step opened to the origin (direct,
// or through the line, which counts its bytes both ways). Origins reached
// over TLS get a TLS form of it with the HTTPS-origin work.

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "base/task.h"
#include "core/common/stream.h"
#include "core/proxy/auto_proxy_stream.h"

namespace zelmio::core::inbound::http {

class HttpClientStream {
 public:
  explicit HttpClientStream(proxy::AutoProxyStream plain) : plain_(std::move(plain)) {}

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) { return plain_.read_some(buf); }
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> data) {
    return plain_.write_some(data);
  }
  base::Task<base::VoidResult> flush() { return plain_.flush(); }
  base::Task<base::VoidResult> shutdown_write() { return plain_.shutdown_write(); }
  void close() { plain_.close(); }

 private:
  proxy::AutoProxyStream plain_;
};

static_assert(base::AsyncStream<HttpClientStream>);

}  // namespace zelmio::core::inbound::http
