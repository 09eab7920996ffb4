// zelmio-tls-get: connects through our TLS client, sends its standard input
// and prints what comes back, for interoperability checks by hand.
//
//   zelmio-tls-get HOST PORT [--name SNI] [--ca FILE] [--alpn a,b,...] [--timeout SECONDS]
//
// The server's chain must lead to one of the system's trust anchors (on
// Linux the distribution's bundle, or the file SSL_CERT_FILE names), or with
// --ca to one of the PEM certificates of FILE. The server name defaults to
// HOST. Connecting with the handshake, and then each read, may take at most
// --timeout seconds (default 10). Exits 0 after the server's clean end,
// else 1 with the error on standard error.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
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

#include "base/pem.h"
#include "core/common/cert.h"
#include "core/common/stream.h"
#include "core/common/time_limit.h"
#include "platform/system_roots.h"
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
  // Main sets this to the host before it parses the options. It reaches only the TLS layer, while
  // resolving and connecting use host, so a server can be tried under another name.
  std::string name;
  std::string ca_file;
  std::vector<base::Bytes> alpn;
  std::chrono::seconds timeout{10};
};

// The 2 sets wrong arguments apart from the 1 that failures after parsing give.
int usage() {
  std::cerr << "usage: zelmio-tls-get HOST PORT [--name SNI] [--ca FILE] [--alpn a,b,...] [--timeout SECONDS]\n";
  return 2;
}

// Stream buffer iterators skip no white space, so the bytes arrive unchanged up to the end of
// input.
std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

// On failure returns null and fills *error, which the caller prints; on success *error stays
// untouched.
std::shared_ptr<const tls::ClientConfig> make_config(const Options& o, std::string* error) {
  auto provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider());
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) {
    *error = stage.error().display();
    return nullptr;
  }
  tls::RootCertStore roots;
  // A --ca file replaces the system's anchors rather than adding to them.
  if (o.ca_file.empty()) {
    roots = zelmio::core::common::system_root_store();
  } else {
    std::ifstream in(o.ca_file, std::ios::binary);
    auto certs = base::pem_certificates(read_all(in));
    if (!certs) {
      *error = o.ca_file + ": " + certs.error().display();
      return nullptr;
    }
    for (const auto& der : *certs) {
      // One certificate that the store rejects fails the whole file, even if others were added
      // before it.
      if (auto added = tls::root_store_add(roots, der); !added) {
        *error = o.ca_file + ": " + added.error().display();
        return nullptr;
      }
    }
  }
  // Catches a source that gave no error but also no anchor, such as a file parsed to zero
  // certificates.
  if (roots.roots.empty()) {
    *error = "no trust anchor in " + (o.ca_file.empty() ? zelmio::platform::system_roots_file() : o.ca_file);
    return nullptr;
  }
  auto with_verifier = tls::with_root_store(std::move(*stage), std::move(roots));
  // Not const yet, because alpn_list is still to be set; the return converts it to a pointer to
  // const.
  auto config = std::make_shared<tls::ClientConfig>(tls::with_no_client_auth(std::move(with_verifier)));
  config->alpn_list = o.alpn;
  return config;
}

using Stream = tls::TlsStream<zelmio::core::common::TcpTransport>;

// Resolves, connects and completes the handshake; the reason of a failure
// goes to standard error.
base::Task<std::optional<Stream>> open_stream(const Options& o, std::shared_ptr<const tls::ClientConfig> config) {
  tls::ServerName name{tls::IpAddress{}};
  if (auto ip = tls::parse_ip_address(o.name)) {
    name.value = *ip;
  } else if (auto dns = tls::DnsName::parse(o.name)) {
    name.value = *dns;
  } else {
    std::cerr << "not a server name: " << o.name << "\n";
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  // With as_tuple a failure comes back as an error code. Without it an exception would leave the
  // coroutine, and main would exit 1 with no message.
  auto [rec, endpoints] = co_await resolver.async_resolve(o.host, o.port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    std::cerr << "resolve: " << rec.message() << "\n";
    co_return std::nullopt;
  }
  asio::ip::tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts.
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    std::cerr << "connect: " << cec.message() << "\n";
    co_return std::nullopt;
  }
  tls::TlsConnector connector{std::move(config)};
  zelmio::core::common::TcpTransport transport(std::move(socket));
  auto stream = co_await tls::tls_connect(connector, std::move(name), std::move(transport));
  if (!stream) {
    std::cerr << "tls: " << stream.error().error.display() << "\n";
    co_return std::nullopt;
  }
  co_return std::move(*stream);
}

base::Task<base::Result<std::size_t>> read_some(Stream& stream, std::span<std::uint8_t> buf) {
  co_return co_await stream.read_some(buf);
}

// The parameters are taken by value so that the coroutine frame owns them: the body runs later,
// inside io.run(), and open_stream keeps a reference to o.
base::Task<int> run(Options o, std::shared_ptr<const tls::ClientConfig> config, std::string request) {
  using zelmio::core::common::within;
  // Two layers: an empty outer value means the time ran out, an empty inner one that open_stream
  // failed and has already printed why. The single limit covers resolving, connecting and the
  // handshake together.
  auto opened = co_await within(o.timeout, open_stream(o, std::move(config)));
  if (!opened) {
    std::cerr << "timeout: no handshake within " << o.timeout.count() << " s\n";
    co_return 1;
  }
  if (!*opened) co_return 1;
  Stream& stream = **opened;
  // Goes to standard error so that standard output holds only the server's bytes.
  if (auto alpn = stream.alpn_protocol()) std::cerr << "alpn: " << base::as_text(*alpn) << "\n";
  auto sent = co_await zelmio::base::write_all(stream, base::as_bytes(request));
  if (!sent) {
    std::cerr << "write: " << sent.error().display() << "\n";
    co_return 1;
  }
  std::uint8_t buf[16384];
  while (true) {
    // The limit starts anew for each read: with 10 s, a server that sends something every 9 s is
    // never cut off.
    auto n = co_await within(o.timeout, read_some(stream, buf));
    if (!n) {
      std::cerr << "timeout: nothing read within " << o.timeout.count() << " s\n";
      co_return 1;
    }
    if (!*n) {
      std::cerr << "read: " << n->error().display() << "\n";
      co_return 1;
    }
    if (**n == 0) break;
    std::fwrite(buf, 1, **n, stdout);
    // Shows each piece as it arrives, even when standard output is a buffered pipe.
    std::fflush(stdout);
  }
  (void)co_await stream.shutdown();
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
  // Options come in pairs of flag and value, so a flag at the end gives the usage text. The extra
  // ++i below steps over the value: a flag at 2 has its value at 3 and the next flag is at 4.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const std::string& value = args[i + 1];
    if (args[i] == "--name") {
      o.name = value;
    } else if (args[i] == "--ca") {
      o.ca_file = value;
    } else if (args[i] == "--timeout") {
      int secs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      // The end check refuses trailing text, as in "10s", where parsing stops at the "s"; ec
      // covers non-numbers and overflow.
      if (ec != std::errc() || end != value.data() + value.size() || secs <= 0) return usage();
      o.timeout = std::chrono::seconds(secs);
    } else if (args[i] == "--alpn") {
      std::size_t start = 0;
      // Empty pieces are dropped: "h2,,http/1.1" gives two entries. The <= lets "h2," run once
      // more with start 3 equal to the size, where substr is still valid and yields an empty
      // piece.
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
  std::string error;
  auto config = make_config(o, &error);
  if (!config) {
    std::cerr << error << "\n";
    return 1;
  }
  // Reads to the end of input before connecting, so slow typing doesn't use up the handshake's
  // time limit.
  std::string request = read_all(std::cin);
  asio::io_context io;
  int code = 1;
  // The handler writes code through a reference, which holds because io.run() returns only after
  // the coroutine has finished.
  asio::co_spawn(io, run(o, config, std::move(request)), [&code](std::exception_ptr e, int result) {
    code = e ? 1 : result;
  });
  io.run();
  return code;
}
