#pragma once
// The server end of a TLS-based line for the end-to-end benchmarks: libssl
// over the blocking test server, with a CA and a leaf for 127.0.0.1 made by
// the openssl command in a temporary folder. It drains each connection and,
// once the client has ended its stream, answers one AnyTLS Psh frame
// holding one byte, as bench::sink answers a plain connection.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/blocking_sockets.h"
#include "tests/support/temp_dir.h"

namespace zelmio::bench {

class TlsLineSink {
 public:
  TlsLineSink() {
    std::string d = dir_.path().string();
    std::string cmd = "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                      " -out ca.pem -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign 2>/dev/null"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key"
                      " -out leaf.csr -subj /CN=bench 2>/dev/null"
                      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                      " -extfile ext.cnf -out leaf.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, dir_.file("leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, dir_.file("leaf.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
      return;
    }
    server_ = std::make_unique<testing::TcpServer>([ctx = ctx_](testing::Sock& s) { drain(ctx, s); });
  }
  ~TlsLineSink() {
    server_.reset();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  TlsLineSink(const TlsLineSink&) = delete;
  TlsLineSink& operator=(const TlsLineSink&) = delete;

  bool ok() const { return server_ != nullptr; }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }
  // The CA the client must trust (the line_extra_roots_file setting).
  std::string ca_file() const { return dir_.file("ca.pem"); }

 private:
  static void drain(SSL_CTX* ctx, testing::Sock& s) {
    testing::set_timeouts(s.get(), std::chrono::seconds(120));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s.get());
    if (SSL_accept(ssl) == 1) {
      std::vector<std::uint8_t> buf(256 * 1024);
      while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
      }
      const std::uint8_t psh[] = {2, 0, 0, 0, 1, 0, 1, 'k'};
      (void)SSL_write(ssl, psh, sizeof psh);
      (void)SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  testing::TempDir dir_{"zelmio-bench-tls"};
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<testing::TcpServer> server_;
};

}  // namespace zelmio::bench
