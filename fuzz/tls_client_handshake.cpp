// The client handshake as the server's bytes drive it: a new connection to
// "localhost" (default provider with a fixed random source, so every run
// makes the same ClientHello and key share) reads the input as the server's
// records, in reads of (first byte + 1) bytes, and processes them.
//
// What must hold: no crash or over-read; once the connection fails it keeps
// that error; everything it queues to send is well-formed records.

#include <algorithm>
#include <memory>

#include "fuzz/tls_fuzz.h"
#include "fuzz/tls_slice_reader.h"
#include "tls/client/client_conn.h"
#include "tls/crypto/default/provider.h"

using namespace zelmio;

namespace {

// 0, 1, 2, ... : the same stream in every run.
class CountingRandom final : public tls::RandomSource {
 public:
  bool fill_random(std::span<std::uint8_t> out) const override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++);
    return true;
  }
  bool fips() const override { return false; }
  void reset() const { next_ = 1; }

 private:
  mutable std::uint32_t next_ = 1;
};

struct Setup {
  std::shared_ptr<CountingRandom> random = std::make_shared<CountingRandom>();
  std::shared_ptr<const tls::ClientConfig> config;
  Setup() {
    auto provider = std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider(random));
    auto stage = tls::client_config_builder_with_provider(provider);
    fuzz::require(stage.has_value());
    config = std::make_shared<tls::ClientConfig>(tls::with_no_client_auth(tls::with_root_store(*stage, {})));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  setup.random->reset();
  auto conn = tls::client_connection_new(setup.config, tls::ServerName{*tls::DnsName::parse("localhost")});
  fuzz::require(conn.has_value());
  fuzz::SliceReader reader(fuzz::ByteView(data + 1, size - 1), std::size_t{data[0]} + 1);
  std::optional<tls::TlsError> first;
  while (!reader.done()) {
    auto n = (*conn)->read_tls(reader);
    if (!n || *n == 0) break;
    auto processed = (*conn)->process_new_packets();
    if (!processed) {
      if (first) fuzz::require(processed.error() == *first);
      first = processed.error();
    }
  }
  if (first) fuzz::require((*conn)->error() && *(*conn)->error() == *first);
  // What we would send: whole records, each header's length matching.
  auto& out = (*conn)->common().tls_out;
  base::Bytes wire;
  while (!out.is_empty()) {
    auto chunk = out.front_chunk();
    wire.insert(wire.end(), chunk.begin(), chunk.end());
    out.consume(chunk.size());
  }
  std::size_t at = 0;
  while (at < wire.size()) {
    fuzz::require(at + 5 <= wire.size());
    std::size_t len = static_cast<std::size_t>(wire[at + 3] << 8 | wire[at + 4]);
    at += 5 + len;
  }
  fuzz::require(at == wire.size());
  return 0;
}
