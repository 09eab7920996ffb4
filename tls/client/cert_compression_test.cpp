// Certificate compression: the three algorithms against each other and
// against inputs that lie about their length, and the cache of our own
// compressed chain.

#include <gtest/gtest.h>

#include <thread>

#include "tls/client/config.h"
#include "tls/crypto/cert_compression.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls {
namespace {

using Alg = CertificateCompressionAlgorithm;

// The name goes into the failure messages, so a failing loop over pairs() tells which algorithm
// broke.
struct Pair {
  const char* name;
  std::shared_ptr<const CertCompressor> compressor;
  std::shared_ptr<const CertDecompressor> decompressor;
};

std::vector<Pair> pairs() {
  return {{"zlib", zlib_compressor(), zlib_decompressor()},
          {"brotli", brotli_compressor(), brotli_decompressor()},
          {"zstd", zstd_compressor(), zstd_decompressor()}};
}

// Something shaped like a certificate list: repetitive, with some noise.
base::Bytes sample_body(std::size_t n, std::uint8_t seed = 0) {
  base::Bytes out(n);
  // Every 61st byte is i * 7 cut to eight bits and the others cycle through 0 to 12: byte 61 is
  // 427, stored as 171, and byte 62 is 62 % 13 = 10. The seed is added to every byte, so two
  // bodies of one length with different seeds differ at each position.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i % 61 == 0 ? i * 7 : i % 13) + seed);
  return out;
}

TEST(CertCompression, EachAlgorithmRoundTripsAtBothLevels) {
  for (const auto& p : pairs()) {
    EXPECT_EQ(p.compressor->algorithm(), p.decompressor->algorithm()) << p.name;
    for (auto level : {CertCompressor::Level::Interactive, CertCompressor::Level::Amortized}) {
      base::Bytes body = sample_body(3000);
      auto compressed = p.compressor->compress(body, level);
      ASSERT_TRUE(compressed) << p.name;
      EXPECT_LT(compressed->size(), body.size()) << p.name;
      // The size of the output is the announced length, which decompress must fill exactly, so it
      // is set before the call.
      base::Bytes out(body.size());
      ASSERT_TRUE(p.decompressor->decompress(*compressed, out)) << p.name;
      EXPECT_EQ(out, body) << p.name;
    }
  }
  // The loop shows merely that the two halves of a pair agree; these lines pin which algorithm
  // each decompressor names.
  EXPECT_EQ(zlib_decompressor()->algorithm(), Alg::Zlib);
  EXPECT_EQ(brotli_decompressor()->algorithm(), Alg::Brotli);
  EXPECT_EQ(zstd_decompressor()->algorithm(), Alg::Zstd);
}

// Streams made by other tools: Python's zlib module and the zstd command.
TEST(CertCompression, ReadsStreamsOfOtherEncoders) {
  // A round trip cannot reveal a mistake that compressor and decompressor share, so fixed streams
  // test the decompressors by themselves. The text is 35 bytes long.
  const std::string text = "hello certificate hello certificate";
  struct Row {
    std::shared_ptr<const CertDecompressor> d;
    const char* stream;
  };
  const Row rows[] = {
      {zlib_decompressor(), "789ccb48cdc9c957484e2d2ac94ccb4c4e2c4955c840170100f2b10d8f"},
      {zstd_decompressor(), "28b52ffd0458c500009068656c6c6f2063657274696669636174652001006a9e61c576542b"},
  };
  for (const auto& row : rows) {
    base::Bytes out(text.size());
    ASSERT_TRUE(row.d->decompress(msgs::testing::hex(row.stream), out)) << row.stream;
    EXPECT_EQ(base::as_text(out), text);
  }
}

TEST(CertCompression, AnnouncedLengthThatLiesOrBrokenInputFails) {
  for (const auto& p : pairs()) {
    base::Bytes body = sample_body(1000);
    auto compressed = p.compressor->compress(body, CertCompressor::Level::Interactive);
    ASSERT_TRUE(compressed);
    // For a body of 1000 bytes this tries 999, 1001, 0 and 2000: too little room must fail, and so
    // must room that the stream does not fill.
    for (std::size_t announced : {body.size() - 1, body.size() + 1, std::size_t{0}, body.size() * 2}) {
      base::Bytes out(announced);
      EXPECT_FALSE(p.decompressor->decompress(*compressed, out)) << p.name << " announced " << announced;
    }
    base::Bytes out(body.size());
    // From here on the output has the right length, so the damaged input must be what causes the
    // failure.
    base::Bytes cut(compressed->begin(), compressed->end() - 3);
    EXPECT_FALSE(p.decompressor->decompress(cut, out)) << p.name << " cut short";
    base::Bytes garbage = sample_body(200, 99);
    EXPECT_FALSE(p.decompressor->decompress(garbage, out)) << p.name << " garbage";
    EXPECT_FALSE(p.decompressor->decompress({}, out)) << p.name << " empty";
  }
  // Bytes after a complete zlib stream are not part of any certificate.
  base::Bytes body = sample_body(500);
  auto compressed = zlib_compressor()->compress(body, CertCompressor::Level::Interactive);
  // The stream before this byte is complete and the output has the exact size, so the extra byte
  // alone has to cause the refusal.
  compressed->push_back(0);
  base::Bytes out(body.size());
  EXPECT_FALSE(zlib_decompressor()->decompress(*compressed, out));
}

// Counts its calls, to tell a cache hit from a new compression.
class CountingCompressor final : public CertCompressor {
 public:
  explicit CountingCompressor(bool fail = false) : fail_(fail) {}
  std::optional<base::Bytes> compress(base::ByteView input, Level level) const override {
    ++calls;
    // Recorded before the failure check, so failed attempts count too.
    levels.push_back(level);
    if (fail_) return std::nullopt;
    // An unchanged copy is enough, since the cache stores the result without looking into it.
    return base::Bytes(input.begin(), input.end());
  }
  Alg algorithm() const override { return Alg::Zstd; }
  // Mutable because compress is const. No lock guards the counters, so the threaded test uses the
  // real zstd compressor instead.
  mutable int calls = 0;
  mutable std::vector<Level> levels;

 private:
  bool fail_;
};

// Oldest first, the cache goes from 0,1,2,3 to 1,2,3,0 on the hit, then to 2,3,0,4 when chain 4
// pushes out chain 1. The next use of chain 0 is a hit, and chain 1 has to be compressed again as
// call six.
TEST(CertCompressionCache, KeepsTheFourMostRecentlyUsedChains) {
  CertCompressionCache cache;
  CountingCompressor c;
  std::vector<base::Bytes> chains;
  for (std::uint8_t i = 0; i < 6; ++i) chains.push_back(sample_body(100, i));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache.compression_for(c, chains[i], false));
  EXPECT_EQ(c.calls, 4);
  // The oldest used again moves to the newest end...
  auto hit = cache.compression_for(c, chains[0], false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->original, chains[0]);
  EXPECT_EQ(c.calls, 4);
  // ...so a fifth chain evicts the second-oldest instead.
  ASSERT_TRUE(cache.compression_for(c, chains[4], false));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(c.calls, 5);
  cache.compression_for(c, chains[0], false);
  EXPECT_EQ(c.calls, 5);
  cache.compression_for(c, chains[1], false);
  EXPECT_EQ(c.calls, 6) << "the second-oldest was evicted";
  EXPECT_EQ(c.levels.back(), CertCompressor::Level::Amortized);
}

TEST(CertCompressionCache, OneOffsAndDisabledCachesStoreNothing) {
  CountingCompressor c;
  base::Bytes body = sample_body(50);
  CertCompressionCache cache;
  // A one-off skips the lookup as well as the storing, so the same body is compressed twice.
  ASSERT_TRUE(cache.compression_for(c, body, true));
  ASSERT_TRUE(cache.compression_for(c, body, true));
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(c.levels.front(), CertCompressor::Level::Interactive);

  CertCompressionCache off(false);
  off.compression_for(c, body, false);
  off.compression_for(c, body, false);
  EXPECT_EQ(c.calls, 4);
  EXPECT_EQ(off.size(), 0u);

  CountingCompressor failing(true);
  // This cache is enabled and the call is no one-off, so the failure happens on the path that
  // would otherwise store an entry.
  EXPECT_EQ(cache.compression_for(failing, body, false), nullptr);
  EXPECT_EQ(cache.size(), 0u) << "a failed compression is not cached";
}

TEST(CertCompressionCache, SharedBetweenThreads) {
  CertCompressionCache cache;
  auto zstd = zstd_compressor();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable t is captured by value, because it changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Six different bodies compete for four places, so hits, misses and evictions mix across
        // the threads. Thread 3 starts at seed 3 and wraps to 0 at i = 3.
        base::Bytes body = sample_body(200, static_cast<std::uint8_t>((t + i) % 6));
        auto entry = cache.compression_for(*zstd, body, false);
        if (!entry || entry->original != body) ADD_FAILURE() << "wrong entry";
      }
    });
  }
  for (auto& t : threads) t.join();
  // Threads that miss on the same body at once may each add an entry, but the limit still holds.
  EXPECT_LE(cache.size(), 4u);
}

}  // namespace
}  // namespace zelmio::tls
