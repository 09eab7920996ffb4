// zelmio-tls-get: connects through our TLS client, sends its standard input
// and prints what comes back, for interoperability checks by hand.
//
//   zelmio-tls-get HOST PORT [--name SNI] (--ca FILE | --pin-leaf FILE) [--alpn a,b,...]
//
// --ca trusts the PEM certificates of FILE; --pin-leaf (test use) accepts
// exactly the server certificate in FILE (PEM or DER) and nothing else. The
// server name defaults to HOST. Exits 0 after the server's clean end, else 1
// with the error on standard error.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/stream.h"
#include "tests/tls/pinned_verifier.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/stream/stream.h"

namespace {

namespace asio = boost::asio;
namespace base = zelmio::base;
namespace tls = zelmio::tls;

struct Options {
  std::string host;
  std::string port;
  std::string name;
  std::string ca_file;
  std::string pin_file;
  std::vector<base::Bytes> alpn;
};

int usage() {
  std::cerr << "usage: zelmio-tls-get HOST PORT [--name SNI] (--ca FILE | --pin-leaf FILE) [--alpn a,b,...]\n";
  return 2;
}

std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

// Every certificate of a PEM file, DER.
std::vector<base::Bytes> pem_certificates(const std::string& text) {
  std::vector<base::Bytes> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int len = i2d_X509(cert, nullptr);
    base::Bytes der(static_cast<std::size_t>(len > 0 ? len : 0));
    unsigned char* p = der.data();
    if (len > 0 && i2d_X509(cert, &p) == len) out.push_back(std::move(der));
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

std::shared_ptr<const tls::ClientConfig> make_config(const Options& o, std::string* error) {
  auto provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider());
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) {
    *error = stage.error().display();
    return nullptr;
  }
  tls::NeedsClientAuth with_verifier;
  if (!o.pin_file.empty()) {
    std::ifstream in(o.pin_file, std::ios::binary);
    std::string text = read_all(in);
    auto pem = pem_certificates(text);
    base::Bytes leaf = pem.empty() ? base::Bytes(text.begin(), text.end()) : pem.front();
    auto verifier = std::make_shared<zelmio::tests::PinnedLeafVerifier>(std::move(leaf),
                                                                         provider->signature_verification_algorithms);
    with_verifier = tls::with_custom_verifier(std::move(*stage), std::move(verifier));
  } else {
    std::ifstream in(o.ca_file, std::ios::binary);
    tls::RootCertStore roots;
    for (const auto& der : pem_certificates(read_all(in))) {
      if (auto added = tls::root_store_add(roots, der); !added) {
        *error = added.error().display();
        return nullptr;
      }
    }
    if (roots.roots.empty()) {
      *error = "no certificate in " + o.ca_file;
      return nullptr;
    }
    with_verifier = tls::with_root_store(std::move(*stage), std::move(roots));
  }
  auto config = std::make_shared<tls::ClientConfig>(tls::with_no_client_auth(std::move(with_verifier)));
  config->alpn_list = o.alpn;
  return config;
}

base::Task<int> run(Options o, std::shared_ptr<const tls::ClientConfig> config, std::string request) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(o.host, o.port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    std::cerr << "resolve: " << rec.message() << "\n";
    co_return 1;
  }
  asio::ip::tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    std::cerr << "connect: " << cec.message() << "\n";
    co_return 1;
  }
  tls::ServerName name{tls::IpAddress{}};
  if (auto ip = tls::parse_ip_address(o.name)) {
    name.value = *ip;
  } else if (auto dns = tls::DnsName::parse(o.name)) {
    name.value = *dns;
  } else {
    std::cerr << "not a server name: " << o.name << "\n";
    co_return 1;
  }
  tls::TlsConnector connector{std::move(config)};
  zelmio::core::common::TcpTransport transport(std::move(socket));
  auto stream = co_await tls::tls_connect(connector, std::move(name), std::move(transport));
  if (!stream) {
    std::cerr << "tls: " << stream.error().error.display() << "\n";
    co_return 1;
  }
  if (auto alpn = stream->alpn_protocol()) std::cerr << "alpn: " << base::as_text(*alpn) << "\n";
  auto sent = co_await zelmio::base::write_all(*stream, base::as_bytes(request));
  if (!sent) {
    std::cerr << "write: " << sent.error().display() << "\n";
    co_return 1;
  }
  std::uint8_t buf[16384];
  while (true) {
    auto n = co_await stream->read_some(buf);
    if (!n) {
      std::cerr << "read: " << n.error().display() << "\n";
      co_return 1;
    }
    if (*n == 0) break;
    std::fwrite(buf, 1, *n, stdout);
    std::fflush(stdout);
  }
  (void)co_await stream->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  Options o;
  o.host = args[0];
  o.port = args[1];
  o.name = o.host;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[i + 1];
    if (args[i] == "--name") {
      o.name = value;
    } else if (args[i] == "--ca") {
      o.ca_file = value;
    } else if (args[i] == "--pin-leaf") {
      o.pin_file = value;
    } else if (args[i] == "--alpn") {
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string one = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!one.empty()) o.alpn.emplace_back(one.begin(), one.end());
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      return usage();
    }
    ++i;
  }
  if (o.ca_file.empty() == o.pin_file.empty()) return usage();
  std::string error;
  auto config = make_config(o, &error);
  if (!config) {
    std::cerr << error << "\n";
    return 1;
  }
  std::string request = read_all(std::cin);
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, run(o, config, std::move(request)), [&code](std::exception_ptr e, int result) {
    code = e ? 1 : result;
  });
  io.run();
  return code;
}
