// Throughput of the primitives under the Shadowsocks AEAD-2022 methods, over
// 16 KiB: about one relay buffer, and the order of one chunk.

#include <benchmark/benchmark.h>

#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"
#include "core/crypto/chacha.h"
#include "core/outbound/shadowsocks/cipher.h"

namespace {

using namespace zelmio;
using core::outbound::shadowsocks::AeadCipher;
using core::outbound::shadowsocks::ShadowsocksMethod;

// Times BLAKE3 hashing and key derivation, the bare ChaCha keystream, and whole AEAD seals on
// deterministic filler data. Keys, nonces and buffers are prepared before each timed loop, leaving
// the primitive alone inside it. Throughput counts payload bytes only, while the key derivation
// reports just its time per call.
constexpr std::size_t kLen = 16 * 1024;

base::Bytes filler(std::size_t n) {
  base::Bytes b(n);
  // 131 is odd, so the bytes pass through all 256 values before repeating: 7, 138, 13 and so on.
  // Equal lengths give equal contents.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void BM_Blake3Hash(benchmark::State& state) {
  auto input = filler(kLen);
  for (auto _ : state) {
    auto h = core::crypto::blake3_hash(input);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}
BENCHMARK(BM_Blake3Hash);

void BM_Blake3SessionSubkey(benchmark::State& state) {
  // What a new AEAD-2022 stream or UDP session pays once: key || salt.
  auto material = filler(64);
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    // The context string is fixed by the protocol, and a different one would derive different
    // subkeys.
    core::crypto::blake3_derive_key("shadowsocks 2022 session subkey", material, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Blake3SessionSubkey);

void BM_ChaChaKeystream(benchmark::State& state) {
  auto key = filler(32);
  auto nonce = filler(12);
  // The benchmark argument is cast straight to the enum, so the enum's values must equal the round
  // counts 8 and 20.
  auto rounds = static_cast<core::crypto::ChaChaRounds>(state.range(0));
  core::crypto::ChaChaCipher c(rounds, std::span(key).first<32>(), std::span(nonce).first<12>());
  auto data = filler(kLen);
  for (auto _ : state) {
    c.apply(data);
    // Makes the compiler assume the buffer is read, so the writes to it cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}
BENCHMARK(BM_ChaChaKeystream)->Arg(8)->Arg(20);

// One Shadowsocks chunk seal (payload and tag) through the session cipher.
void chunk_seal(benchmark::State& state, ShadowsocksMethod method, std::size_t key_len) {
  auto cipher = AeadCipher::for_salt(method, filler(key_len), filler(key_len));
  if (!cipher) {
    state.SkipWithError(cipher.error().text().c_str());
    return;
  }
  // The 16 bytes beyond the payload are room for the tag.
  auto chunk = filler(kLen + 16);
  for (auto _ : state) {
    // No nonce is passed here, unlike in seal(), so the cipher has to be one object carried
    // through the loop.
    auto r = cipher->seal_next(chunk);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // Counts 16,384 of the buffer's 16,400 bytes, leaving out the tag.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}

void BM_SealAes256Gcm(benchmark::State& state) { chunk_seal(state, ShadowsocksMethod::Blake3Aes256Gcm2022, 32); }
BENCHMARK(BM_SealAes256Gcm);

void BM_SealChaCha20Poly1305(benchmark::State& state) {
  chunk_seal(state, ShadowsocksMethod::Blake3Chacha20Poly13052022, 32);
}
BENCHMARK(BM_SealChaCha20Poly1305);

void BM_SealChaCha8Poly1305(benchmark::State& state) {
  chunk_seal(state, ShadowsocksMethod::Blake3Chacha8Poly13052022, 32);
}
BENCHMARK(BM_SealChaCha8Poly1305);

void BM_SealXChaCha8Poly1305(benchmark::State& state) {
  auto cipher = AeadCipher::for_udp_session(ShadowsocksMethod::Blake3Chacha8Poly13052022, filler(32), 1);
  if (!cipher) {
    state.SkipWithError(cipher.error().text().c_str());
    return;
  }
  // XChaCha takes a 24-byte nonce and derives a subkey from part of it, which is extra work in
  // each seal compared with plain ChaCha8. Reusing one nonce suits a timing loop that discards its
  // output; real packets need a fresh one each.
  auto nonce = filler(24);
  auto chunk = filler(kLen + 16);
  for (auto _ : state) {
    auto r = cipher->seal(nonce, chunk);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLen));
}
BENCHMARK(BM_SealXChaCha8Poly1305);

}  // namespace
