#pragma once
// What the TLS client tests share: a configuration over the default provider
// with the pinned-leaf verifier, a key log that keeps what it is given, a
// loopback connect through the stream adapter, and running a coroutine on
// an io_context with a time limit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/stream.h"
#include "tests/tls/pinned_verifier.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/stream/stream.h"

namespace zelmio::tests {

using TlsTcpStream = tls::TlsStream<core::common::TcpTransport>;

// Keeps every line it is given, in NSS key log form with lower-case hex.
class RecordingKeyLog final : public tls::KeyLog {
 public:
  std::string debug_text() const override { return "RecordingKeyLog"; }
  bool wants_label(std::string_view) const override { return true; }
  void log(std::string_view label, base::ByteView client_random, base::ByteView secret) const override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(label) + " " + base::hex_encode(client_random) + " " + base::hex_encode(secret));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> lines_;
};

// The default provider, keeping only the named key-exchange groups (all when
// none are named), in their provider order.
inline std::shared_ptr<const tls::CryptoProvider> provider_with_groups(const std::vector<tls::NamedGroup>& groups) {
  auto provider = std::make_shared<tls::CryptoProvider>(tls::crypto::default_crypto_provider());
  if (!groups.empty()) {
    std::vector<std::shared_ptr<const tls::SupportedKxGroup>> kept;
    for (auto g : groups) {
      for (const auto& have : provider->kx_groups) {
        if (have->name() == g) kept.push_back(have);
      }
    }
    provider->kx_groups = std::move(kept);
  }
  return provider;
}

inline std::shared_ptr<tls::ClientConfig> pinned_config(base::Bytes leaf,
                                                        std::shared_ptr<const tls::CryptoProvider> provider = nullptr) {
  if (!provider) provider = provider_with_groups({});
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) return nullptr;
  auto verifier = std::make_shared<PinnedLeafVerifier>(std::move(leaf), provider->signature_verification_algorithms);
  return std::make_shared<tls::ClientConfig>(
      tls::with_no_client_auth(tls::with_custom_verifier(std::move(*stage), std::move(verifier))));
}

inline tls::ServerName localhost_name() { return tls::ServerName{*tls::DnsName::parse("localhost")}; }

// TCP to 127.0.0.1:port, then the TLS handshake.
inline base::Task<base::Result<TlsTcpStream>> connect_tls(std::shared_ptr<const tls::ClientConfig> config,
                                                          std::uint16_t port,
                                                          std::optional<std::vector<base::Bytes>> alpn = std::nullopt) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail_other("connect: " + ec.message());
  tls::TlsConnector connector{std::move(config)};
  tls::ServerName name = localhost_name();
  core::common::TcpTransport transport(std::move(socket));
  auto stream = co_await tls::tls_connect(connector, std::move(name), std::move(transport), std::move(alpn));
  if (!stream) co_return std::unexpected(std::move(stream.error().error));
  co_return std::move(*stream);
}

// Reads until the text ends with `end` (or the stream ends or fails).
inline base::Task<base::Result<std::string>> read_until(TlsTcpStream& stream, std::string_view end) {
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  co_return got;
}

inline base::Task<base::VoidResult> write_text(TlsTcpStream& stream, std::string_view text) {
  co_return co_await base::write_all(stream, base::as_bytes(text));
}

// Runs the coroutine to its end, at most `limit`; false when time ran out
// or it threw.
inline bool run_bounded(base::Task<void> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) { done = !e; });
  io.run_for(limit);
  return done;
}

}  // namespace zelmio::tests
