/*
 * Hashes input of any size as a tree: 1024-byte chunks of 64-byte blocks are the leaves, and
 * finished subtrees wait as chaining values on a small stack. update() fills the current chunk
 * through chunk_update() and hands each completed one to push_chunk_cv() before starting the next.
 * The newest block and chunk stay open until more input arrives, because the root has to be
 * compressed with a flag of its own. finalize() closes the tree on local copies, so the object can
 * go on taking input.
 */
#include "core/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace zelmio::core::crypto {

namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// One bit each, so they can be ORed together; they keep chunk edges, parents and the root from
// being mistaken for one another. Bit 4 is absent because BLAKE3 gives it to the keyed mode, which
// is not offered here.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

// The message word order of each of the seven rounds: the paper's
// permutation applied 0..6 times, precomputed so no round moves words.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// n must lie between 1 and 31: at 0 the left shift would be by 32 bits, which is undefined for a
// 32-bit word.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using base::load_le32;
using base::store_le32;

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

using Words16 = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

// The compression function; returns all 16 output words (the first eight are
// the chaining value, all sixteen are extended output).
Words16 compress(const Cv& cv, const Words16& block, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  // The counter goes in low half first. block_len is part of the state because short blocks are
  // padded with zeros: without it, inputs of one and of two zero bytes would compress alike.
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], std::uint32_t(counter), std::uint32_t(counter >> 32),
               block_len, flags};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* m = kSchedule[r];
    g(s.data(), 0, 4, 8, 12, block[m[0]], block[m[1]]);
    g(s.data(), 1, 5, 9, 13, block[m[2]], block[m[3]]);
    g(s.data(), 2, 6, 10, 14, block[m[4]], block[m[5]]);
    g(s.data(), 3, 7, 11, 15, block[m[6]], block[m[7]]);
    g(s.data(), 0, 5, 10, 15, block[m[8]], block[m[9]]);
    g(s.data(), 1, 6, 11, 12, block[m[10]], block[m[11]]);
    g(s.data(), 2, 7, 8, 13, block[m[12]], block[m[13]]);
    g(s.data(), 3, 4, 9, 14, block[m[14]], block[m[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // This must come before the next line, which changes s[i + 8] by mixing in the input chaining
    // value.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 block_words(const std::uint8_t* block) {
  Words16 w;
  for (int i = 0; i < 16; ++i) w[i] = load_le32(block + 4 * i);
  return w;
}

Cv first8(const Words16& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// A node whose compression is still open: a chunk's last block or a parent.
// Compressed without ROOT it yields a chaining value; with ROOT, the output.
struct Output {
  Cv input_cv;
  Words16 block;
  // The chunk's index for a chunk, 0 for a parent; root_bytes() ignores it and counts output
  // blocks instead.
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t pos = 0;
    while (pos < out.size()) {
      // Only the counter differs between output blocks, so a short output is a prefix of a longer
      // one. For 131 bytes the loop runs three times and takes 64, 64 and 3 bytes.
      Words16 w = compress(input_cv, block, block_counter++, block_len, flags | kRoot);
      std::uint8_t bytes[kBlake3BlockLen];
      for (int i = 0; i < 16; ++i) store_le32(bytes + 4 * i, w[i]);
      std::size_t take = std::min(out.size() - pos, kBlake3BlockLen);
      std::memcpy(out.data() + pos, bytes, take);
      pos += take;
      base::secure_zero(bytes, sizeof bytes);
    }
  }
};

Output parent_output(const Cv& left, const Cv& right, const Cv& key, std::uint32_t flags) {
  // The length is a full block because two 32-byte child values fill it exactly. Left must go
  // first: swapped children give another hash.
  Output o{key, {}, 0, kBlake3BlockLen, flags | kParent};
  std::copy(left.begin(), left.end(), o.block.begin());
  std::copy(right.begin(), right.end(), o.block.begin() + 8);
  return o;
}

}  // namespace

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  reset_chunk(0);
}

// Popped stack slots are wiped as they are merged, so only the live ones
// can still hold data derived from the input.
Blake3::~Blake3() {
  base::secure_zero(key_.data(), sizeof key_);
  base::secure_zero(&chunk_, sizeof chunk_);
  base::secure_zero(cv_stack_.data(), sizeof cv_stack_[0] * cv_stack_len_);
}

Blake3 Blake3::hash_mode() { return Blake3(kIv, 0); }

// Works in two stages: the context is hashed under its own flag, and the 32 bytes of that hash,
// read as eight little-endian words, become the key of the returned hasher, which takes the
// material under a different flag.
Blake3 Blake3::derive_key_mode(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(base::as_bytes(context));
  std::array<std::uint8_t, kBlake3OutLen> context_key;
  context_hasher.finalize(context_key);
  Cv key;
  for (int i = 0; i < 8; ++i) key[i] = load_le32(context_key.data() + 4 * i);
  return Blake3(key, kDeriveKeyMaterial);
}

void Blake3::reset_chunk(std::uint64_t counter) {
  // Each chunk starts from the key words, not from the chunk before it, which makes the chunks
  // independent leaves.
  chunk_.cv = key_;
  chunk_.chunk_counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
  chunk_.flags = flags_;
}

// The caller must not pass more than the chunk has room for, as nothing here stops at 1024 bytes.
// Given 65 bytes, a new chunk buffers 64, compresses them on the second pass with CHUNK_START, and
// keeps the last byte buffered.
void Blake3::chunk_update(base::ByteView input) {
  while (!input.empty()) {
    // A full block is compressed only once more input shows it is not the
    // chunk's last one: the last block carries CHUNK_END (and maybe ROOT).
    if (chunk_.block_len == kBlake3BlockLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter,
                                  kBlake3BlockLen, chunk_.flags | start));
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(kBlake3BlockLen - chunk_.block_len, input.size());
    std::memcpy(chunk_.block.data() + chunk_.block_len, input.data(), take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    input = input.subspan(take);
  }
}

// total_chunks includes the chunk being pushed and must not be 0, or the loop would not end. At 4
// (binary 100) it merges twice, chunk 3 with chunk 2 and then that pair with the pair 0-1, leaving
// one entry. After a push the stack holds one entry per set bit of the count.
void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Every trailing zero bit of the chunk count closes one complete subtree:
  // merge it with the left sibling waiting on the stack.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_output(cv_stack_[cv_stack_len_], cv, key_, flags_).chaining_value();
    base::secure_zero(cv_stack_[cv_stack_len_].data(), sizeof cv_stack_[cv_stack_len_]);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3::update(base::ByteView input) {
  while (!input.empty()) {
    // Reached only when more input is at hand, so a message of exactly 1024 bytes keeps its chunk
    // open and finalize() can make it the root.
    if (chunk_.len() == kBlake3ChunkLen) {
      std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      Output o{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
               chunk_.flags | start | kChunkEnd};
      std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(o.chaining_value(), total);
      reset_chunk(total);
    }
    std::size_t take = std::min(kBlake3ChunkLen - chunk_.len(), input.size());
    chunk_update(input.first(take));
    input = input.subspan(take);
  }
}

void Blake3::finalize(std::span<std::uint8_t> out) const {
  std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  Output o{chunk_.cv, block_words(chunk_.block.data()), chunk_.chunk_counter, chunk_.block_len,
           chunk_.flags | start | kChunkEnd};
  // Merges from the newest, smallest subtree to the oldest, with the open chunk at the right edge.
  // After 2049 bytes the stack holds one entry, covering chunks 0 and 1, so one merge gives the
  // root. With an empty stack the chunk itself is the root.
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    o = parent_output(cv_stack_[i - 1], o.chaining_value(), key_, flags_);
  }
  o.root_bytes(out);
  base::secure_zero(&o, sizeof o);
}

std::array<std::uint8_t, kBlake3OutLen> Blake3::finalize() const {
  std::array<std::uint8_t, kBlake3OutLen> out;
  finalize(out);
  return out;
}

std::array<std::uint8_t, kBlake3OutLen> blake3_hash(base::ByteView input) {
  auto h = Blake3::hash_mode();
  h.update(input);
  return h.finalize();
}

void blake3_derive_key(std::string_view context, base::ByteView material, std::span<std::uint8_t> out) {
  auto h = Blake3::derive_key_mode(context);
  h.update(material);
  h.finalize(out);
}

}  // namespace zelmio::core::crypto
