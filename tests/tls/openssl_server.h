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
#include "tests/support/temp_dir.h"

namespace zelmio::tests {

class OpensslServer {
 public:
  struct Options {
    // The certificate's key: "ec" (P-256), "rsa" (2048 bits) or "ed25519".
    std::string key = "ec";
    // Extra s_server arguments, e.g. {"-groups", "P-256"}.
    std::vector<std::string> args;
    // Have the server write its secrets to keylog_path().
    bool keylog = false;
    // NAME=value settings for the server's environment (e.g. OPENSSL_CONF).
    std::vector<std::string> env = {};
  };
  // Null with a reason in `error` when the server did not come up.
  static std::unique_ptr<OpensslServer> start(const Options& options, std::string* error);
  static std::unique_ptr<OpensslServer> start(const std::vector<std::string>& extra_args, std::string* error) {
    return start(Options{"ec", extra_args, false}, error);
  }
  // With a certificate and key of the caller's (PEM files) in place of the
  // self-signed one; a chain goes in through "-cert_chain FILE".
  static std::unique_ptr<OpensslServer> start_with_cert(const std::string& cert_file, const std::string& key_file,
                                                        const std::vector<std::string>& extra_args, std::string* error);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const { return port_; }
  // What the server printed so far, for failure messages.
  std::string log() const;
  // Its scratch folder (for files the arguments name, such as a key log).
  const std::string& dir() const { return dir_; }
  std::string keylog_path() const { return dir_ + "/keys.log"; }
  // The server certificate, DER.
  base::Bytes cert_der() const;
  // Typed on the server's console (s_server's commands, or data to send).
  bool type(const std::string& text);

 private:
  OpensslServer() = default;
  static std::unique_ptr<OpensslServer> start(const Options& options, const std::string& cert_file,
                                              const std::string& key_file, std::string* error);
  std::unique_ptr<zelmio::testing::TempDir> temp_;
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
