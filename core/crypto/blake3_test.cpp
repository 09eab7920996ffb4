/*
 * Checks the hasher against the b3sum program and against properties that need no outside program.
 * The fixture writes one input file per test length, and the tests run b3sum over those files and
 * compare its hex lines with digests computed in the process. The remaining tests cover empty
 * input, finalizing midway, and how derived keys depend on their inputs.
 */
#include "core/crypto/blake3.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/crypto/test_tools.h"

namespace zelmio::core::crypto {
namespace {

using testing::pattern_bytes;
using testing::run_capture;
using testing::ScratchDir;

// The lengths of the published test-vector scheme: around the block (64) and
// chunk (1024) boundaries, and sizes whose chunk counts build trees of
// several levels with incomplete right edges.
constexpr std::size_t kVectorLengths[] = {0,    1,    63,   64,   65,   1023, 1024, 1025,  2048,  2049,  3072,
                                          3073, 4096, 4097, 5120, 5121, 6144, 6145, 7168,  7169,  8192,  8193,
                                          16384, 31744, 102400};
// Placed between single quotes on a shell command line below, so it must not contain a single
// quote itself.
constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
constexpr std::size_t kExtendedLen = 131;  // two output blocks and a bit: exercises the output counter

// The newline that ends the text adds no empty last element, so the result can be matched one to
// one with the input files.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string our_hash(base::ByteView input, std::size_t len) {
  auto h = Blake3::hash_mode();
  h.update(input);
  base::Bytes out(len);
  h.finalize(out);
  return base::hex_encode(out);
}

std::string our_derive(std::string_view context, base::ByteView input, std::size_t len) {
  base::Bytes out(len);
  blake3_derive_key(context, input, out);
  return base::hex_encode(out);
}

// b3sum (the reference implementation, packaged by Debian) as the oracle.
class Blake3VsB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS();
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(run_capture("b3sum --version >/dev/null 2>&1")) << "b3sum is missing (package b3sum)";
    for (std::size_t n : kVectorLengths) {
      // The leading space lets files_ be appended straight to a command. The files are listed in
      // the order of kVectorLengths, which is what lets the tests pair output line i with length
      // i.
      files_ += " " + dir_.write("in" + std::to_string(n), pattern_bytes(n));
    }
  }
  ScratchDir dir_;
  std::string files_;
};

TEST_F(Blake3VsB3sum, HashModeOverTheVectorLengths) {
  auto out = run_capture("b3sum --no-names -l " + std::to_string(kExtendedLen) + files_);
  ASSERT_TRUE(out);
  auto lines = lines_of(*out);
  // Must stop the test on a mismatch, since the loop uses the line number as an index into
  // kVectorLengths.
  ASSERT_EQ(lines.size(), std::size(kVectorLengths));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto input = pattern_bytes(kVectorLengths[i]);
    EXPECT_EQ(our_hash(input, kExtendedLen), lines[i]) << "length " << kVectorLengths[i];
    // A 32-byte output is the prefix of the extended one.
    EXPECT_EQ(base::hex_encode(blake3_hash(input)), lines[i].substr(0, 64));
  }
}

TEST_F(Blake3VsB3sum, DeriveKeyModeOverTheVectorLengths) {
  auto out = run_capture("b3sum --no-names --derive-key '" + std::string(kVectorContext) + "' -l " +
                         std::to_string(kExtendedLen) + files_);
  ASSERT_TRUE(out);
  auto lines = lines_of(*out);
  ASSERT_EQ(lines.size(), std::size(kVectorLengths));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each length builds a new hasher from the context, so both stages of the derivation are
    // compared with b3sum every time.
    EXPECT_EQ(our_derive(kVectorContext, pattern_bytes(kVectorLengths[i]), kExtendedLen), lines[i])
        << "length " << kVectorLengths[i];
  }
}

TEST_F(Blake3VsB3sum, LargeInputFedInUnevenPieces) {
  // 5 MiB + 3 bytes: a tree of 13 levels whose right edge is ragged at every level.
  const auto input = pattern_bytes((5u << 20) + 3, 7);
  auto path = dir_.write("large", input);
  auto hash_line = run_capture("b3sum --no-names " + path);
  auto derive_line = run_capture("b3sum --no-names --derive-key 'shadowsocks 2022 session subkey' " + path);
  ASSERT_TRUE(hash_line && derive_line);

  auto h = Blake3::hash_mode();
  auto d = Blake3::derive_key_mode("shadowsocks 2022 session subkey");
  // Sizes just below, at and above the block and chunk lengths, plus one that spans many chunks.
  // Together they make 77362 bytes, 562 more than a multiple of 1024, so each pass through the
  // list starts at a different offset within a chunk.
  const std::size_t pieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 4096, 70001};
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < input.size(); ++k) {
    std::size_t n = std::min(pieces[k % std::size(pieces)], input.size() - pos);
    base::ByteView piece(input.data() + pos, n);
    h.update(piece);
    d.update(piece);
    pos += n;
  }
  // The captured output still has its line end, hence the added newline. No length is given to
  // b3sum here, so both sides produce the default 32 bytes.
  EXPECT_EQ(base::hex_encode(h.finalize()) + "\n", *hash_line);
  EXPECT_EQ(base::hex_encode(d.finalize()) + "\n", *derive_line);
}

// With no input, update() does nothing and finalize() compresses a single zero block of length 0
// that is first, last and root at once.
TEST(Blake3, EmptyInputHashIsTheWellKnownValue) {
  EXPECT_EQ(base::hex_encode(blake3_hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, FinalizeLeavesTheStateOpenForMoreInput) {
  const auto input = pattern_bytes(3000);
  auto h = Blake3::hash_mode();
  h.update(base::ByteView(input).first(1024));  // exactly one chunk: its end is not known yet
  auto early = h.finalize();
  EXPECT_EQ(early, blake3_hash(base::ByteView(input).first(1024)));
  // The chunk that was just compressed as a root now has to become an ordinary left leaf. The 1976
  // bytes added here complete a second chunk and leave 952 bytes in a third.
  h.update(base::ByteView(input).subspan(1024));
  EXPECT_EQ(h.finalize(), blake3_hash(input));
}

TEST(Blake3, DeriveKeyDependsOnContextAndMaterial) {
  const auto material = pattern_bytes(48);
  std::array<std::uint8_t, 32> a, b, c;
  blake3_derive_key("shadowsocks 2022 session subkey", material, a);
  blake3_derive_key("shadowsocks 2022 identity subkey", material, b);
  blake3_derive_key("shadowsocks 2022 session subkey", pattern_bytes(48, 1), c);
  // The first pair differs only in the context and the second only in the material, so each
  // inequality tests one input alone.
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  // A 16-byte derivation is the prefix of the 32-byte one.
  std::array<std::uint8_t, 16> short_key;
  blake3_derive_key("shadowsocks 2022 session subkey", material, short_key);
  EXPECT_TRUE(std::equal(short_key.begin(), short_key.end(), a.begin()));
}

}  // namespace
}  // namespace zelmio::core::crypto
