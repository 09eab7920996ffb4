// Throughput of the Shadowsocks TCP chunk codec over an in-memory pipe: the
// client's encoder turning 1 MiB of relay writes into wire bytes, and its
// decoder turning 1 MiB of a server's response back into plaintext, fed in
// socket-sized reads. Writes are one relay buffer each: 16383 bytes for the
// AEAD methods (one chunk), 65535 for AEAD-2022.

#include <benchmark/benchmark.h>

#include "base/byte_order.h"
#include "core/outbound/shadowsocks/tcprelay/crypto_io.h"

namespace {

using namespace zelmio;
using core::outbound::shadowsocks::AeadCipher;
using core::outbound::shadowsocks::ShadowsocksMethod;
using core::outbound::shadowsocks::ShadowsocksServerConfig;
namespace tcprelay = core::outbound::shadowsocks::tcprelay;
using M = ShadowsocksMethod;

// Plaintext bytes per benchmark iteration, in both directions.
constexpr std::size_t kTotal = 1 << 20;
// Upper bound on the wire bytes given to the decoder per commit, standing in for one recv.
constexpr std::size_t kSocketRead = 64 * 1024;

// The benchmark argument indexes this array, so both DenseRange(0, 2) registrations must change
// along with its length.
constexpr M kMethods[] = {M::Aes128Gcm, M::Chacha20IetfPoly1305, M::Blake3Aes128Gcm2022};

// Deterministic bytes: 7, 138, then 269 wrapped to 13. The same call makes the AEAD-2022 key, so
// each run gets the same one.
base::Bytes filler(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// AEAD-2022 takes its password as the base64 of a key of exactly method_key_len bytes; the other
// methods accept free text.
std::optional<ShadowsocksServerConfig> config_for(M method) {
  auto key_len = core::outbound::shadowsocks::method_key_len(method);
  std::string password = core::outbound::shadowsocks::is_aead2022(method) ? base::base64_encode(filler(key_len))
                                                                           : "benchmark password";
  auto c = core::outbound::shadowsocks::ss_server_config_new(core::common::SocketAddrV4{{127, 0, 0, 1}, 8388},
                                                              password, method);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// With chunks of 16383 bytes, kTotal splits into 64 full ones and a last one of 64 bytes; with
// 65535, into 16 full ones and a last one of 16.
std::size_t write_size(M method) {
  return core::outbound::shadowsocks::is_aead2022(method) ? tcprelay::kAead2022ChunkLimit : tcprelay::kAeadChunkLimit;
}

// The target address only ends up in the request header; nothing connects to it.
std::optional<tcprelay::ShadowsocksClientCodec> codec_for(const ShadowsocksServerConfig& config) {
  auto c = tcprelay::ShadowsocksClientCodec::create(config, core::common::SocketAddrV4{{10, 0, 0, 1}, 443});
  if (!c) return std::nullopt;
  return std::move(*c);
}

void BM_ChunkEncode(benchmark::State& state) {
  M method = kMethods[state.range(0)];
  auto config = config_for(method);
  auto codec = config ? codec_for(*config) : std::nullopt;
  if (!codec) {
    state.SkipWithError("no codec");
    return;
  }
  auto data = filler(kTotal);
  std::size_t step = write_size(method);
  base::Bytes pipe;
  // A chunk adds a 2-byte length and two 16-byte tags, 34 bytes in all, so 64 spare bytes keep the
  // timed loop from reallocating.
  pipe.reserve(step + 64);
  (void)codec->encode({}, pipe);  // the request header goes first, once
  for (auto _ : state) {
    for (std::size_t at = 0; at < kTotal; at += step) {
      // Drops the previous chunk's wire bytes but keeps the capacity.
      pipe.clear();
      auto slice = base::ByteView(data).subspan(at, std::min(step, kTotal - at));
      auto r = codec->encode(slice, pipe);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(pipe.data());
    }
  }
  // Counts plaintext, not the wire bytes with lengths and tags.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.SetLabel(std::string(core::outbound::shadowsocks::method_facts(method).name));
}
BENCHMARK(BM_ChunkEncode)->DenseRange(0, 2);

// A server's response of kTotal bytes in chunks of write_size(method).
base::Bytes server_response(const ShadowsocksServerConfig& config) {
  M method = config.method;
  std::size_t salt_len = core::outbound::shadowsocks::method_salt_len(method);
  base::Bytes salt(salt_len, 0x42);
  // One cipher seals the whole response, and its nonce advances with each seal, so the seals below
  // must run in wire order.
  auto cipher = AeadCipher::for_salt(method, base::view(config.key), salt);
  auto data = filler(kTotal);
  std::size_t step = write_size(method);
  // The salt goes first and unencrypted, since the client needs it to derive the session key.
  base::Bytes out = salt;
  std::size_t at = 0;
  if (core::outbound::shadowsocks::is_aead2022(method)) {
    // Type, timestamp, the echoed salt and the first chunk's length.
    std::size_t sealed = out.size();
    out.push_back(tcprelay::kServerStreamType);
    auto now = base::unix_seconds().value_or(0);
    // The timestamp is eight bytes, most significant first.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
    out.resize(out.size() + salt_len);
    zelmio::base::append_be16(out, step);
    // Room for the tag. The span sealed next starts after the salt, which must stay readable.
    out.resize(out.size() + 16);
    (void)cipher->seal_next(std::span(out).subspan(sealed));
    // The first payload has no length block of its own, because the header already carried its
    // length.
    std::size_t first = out.size();
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(step));
    out.resize(out.size() + 16);
    (void)cipher->seal_next(std::span(out).subspan(first));
    // The loop below continues after the payload already written; for the older AEAD methods it
    // starts at 0.
    at = step;
  }
  for (; at < kTotal; at += step) {
    (void)tcprelay::seal_chunk(*cipher, base::ByteView(data).subspan(at, std::min(step, kTotal - at)), out);
  }
  return out;
}

void BM_ChunkDecode(benchmark::State& state) {
  M method = kMethods[state.range(0)];
  auto config = config_for(method);
  if (!config) {
    state.SkipWithError("no configuration");
    return;
  }
  auto pipe = server_response(*config);
  // Holds a whole 16383-byte chunk, while a 65535-byte one needs at least four takes.
  base::Bytes plain(16384);
  for (auto _ : state) {
    // The response opens with its salt and first nonce, so each pass needs a new codec; its
    // creation is part of the measured time.
    auto codec = codec_for(*config);
    std::size_t got = 0;
    base::ByteView rest = pipe;
    while (got < kTotal) {
      auto taken = codec->take(plain);
      if (!taken) {
        state.SkipWithError("response did not decrypt");
        return;
      }
      // Drain the decoded plaintext before feeding more; zero means the codec needs further wire
      // bytes.
      if (*taken > 0) {
        got += *taken;
        continue;
      }
      auto space = codec->read_space();
      // Zero here means the response is used up or the codec offers no space; either would
      // otherwise loop forever.
      std::size_t n = std::min({space.size(), rest.size(), kSocketRead});
      if (n == 0) {
        state.SkipWithError("response ended early");
        return;
      }
      std::copy_n(rest.begin(), n, space.begin());
      rest = rest.subspan(n);
      if (!codec->commit(n)) {
        state.SkipWithError("decode failed");
        return;
      }
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.SetLabel(std::string(core::outbound::shadowsocks::method_facts(method).name));
}
BENCHMARK(BM_ChunkDecode)->DenseRange(0, 2);

}  // namespace
