#pragma once
// A real TLS peer for tests: `openssl s_server` on 127.0.0.1 with a port the
// kernel picks, a key and certificate made for it in a temporary folder, and
// stopped (and the folder removed) when the object goes. Every wait is bounded.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace zelmio::tests {

class OpensslServer {
 public:
  // Extra s_server arguments, e.g. {"-groups", "P-256"}. Null with a reason
  // in `error` when the server did not come up.
  static std::unique_ptr<OpensslServer> start(const std::vector<std::string>& extra_args, std::string* error);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const { return port_; }
  // What the server printed so far, for failure messages.
  std::string log() const;

 private:
  OpensslServer() = default;
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP connection to 127.0.0.1 whose reads give up after a deadline.
class LoopbackConnection {
 public:
  static std::unique_ptr<LoopbackConnection> connect(std::uint16_t port, std::string* error);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool send_all(base::ByteView data);
  // Exactly n bytes, or nothing when the peer closed or the time ran out.
  bool read_exact(std::size_t n, base::Bytes& out, int timeout_ms);

 private:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace zelmio::tests
