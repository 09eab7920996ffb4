/*
 * Produces ChaCha keystream, either one block at a time or as a continuous stream that is XORed
 * into the caller's data. All paths build the same 16-word state and run the same permutation,
 * which is a template so that it works on single words or on four blocks side by side.
 * ChaChaCipher holds a 256-byte buffer: apply() uses it up and calls refill() when it is empty,
 * and refill() moves the block counter on.
 */
#include "core/crypto/chacha.h"

#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include <utility>

namespace zelmio::core::crypto {

namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

using base::load_le32;
using base::store_le32;

using State = std::array<std::uint32_t, 16>;

// Words 0-3 are constants, 4-11 the key, 12 the counter and 13-15 the nonce. nonce must point to
// 12 readable bytes, which the plain pointer does not enforce.
State initial_state(ChaChaKey key, std::uint32_t counter, const std::uint8_t* nonce) {
  State s;
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce + 4 * i);
  return s;
}

// The core permutation, applied in place; `T` is a word or a vector of words
// (one lane per block).
template <class T>
inline T rotl(T x, int n) {
  return (x << n) | (x >> (32 - n));
}

template <class T>
inline void quarter(T& a, T& b, T& c, T& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

template <class T>
inline void permute(T* x, int rounds) {
  // One pass is two rounds, the columns and then the diagonals, so rounds has to be even: 8 gives
  // four passes and 20 gives ten.
  for (int i = 0; i < rounds; i += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
}

void block_from_state(const State& in, int rounds, std::uint8_t* out) {
  State x = in;
  permute(x.data(), rounds);
  // Adding the input state back is what keeps the block from being run backwards to the key, since
  // the permutation alone can be inverted.
  for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i] + in[i]);
  std::memset(x.data(), 0, sizeof x);
}

// Four consecutive blocks at once, one per vector lane: the compiler maps
// the lanes onto SIMD registers on every target it knows.
typedef std::uint32_t u32x4 __attribute__((vector_size(16)));

void four_blocks(const State& in, int rounds, std::uint8_t* out) {
  u32x4 x[16];
  u32x4 init[16];
  for (int i = 0; i < 16; ++i) init[i] = u32x4{in[i], in[i], in[i], in[i]};
  // Gives each lane its own block number. The lanes add modulo 2^32 with no carry into word 13, so
  // the caller must make sure that the counter does not wrap within the group.
  init[12] += u32x4{0, 1, 2, 3};
  for (int i = 0; i < 16; ++i) x[i] = init[i];
  permute(x, rounds);
  for (int i = 0; i < 16; ++i) x[i] += init[i];
  if constexpr (std::endian::native == std::endian::little) {
    // Transpose each group of four words so that every lane's words lie
    // side by side, and store them 16 bytes at a time.
    for (int i = 0; i < 16; i += 4) {
      u32x4 t0 = __builtin_shuffle(x[i], x[i + 1], u32x4{0, 4, 1, 5});
      u32x4 t1 = __builtin_shuffle(x[i], x[i + 1], u32x4{2, 6, 3, 7});
      u32x4 t2 = __builtin_shuffle(x[i + 2], x[i + 3], u32x4{0, 4, 1, 5});
      u32x4 t3 = __builtin_shuffle(x[i + 2], x[i + 3], u32x4{2, 6, 3, 7});
      // Indices 0-3 pick from the first vector and 4-7 from the second. t0 holds words i and i+1
      // of blocks 0 and 1, and t2 holds words i+2 and i+3 of the same blocks, so lanes[0] becomes
      // words i to i+3 of block 0.
      u32x4 lanes[4] = {__builtin_shuffle(t0, t2, u32x4{0, 1, 4, 5}), __builtin_shuffle(t0, t2, u32x4{2, 3, 6, 7}),
                        __builtin_shuffle(t1, t3, u32x4{0, 1, 4, 5}), __builtin_shuffle(t1, t3, u32x4{2, 3, 6, 7})};
      for (int lane = 0; lane < 4; ++lane) std::memcpy(out + 64 * lane + 4 * i, &lanes[lane], 16);
    }
  } else {
    for (int lane = 0; lane < 4; ++lane) {
      for (int i = 0; i < 16; ++i) store_le32(out + 64 * lane + 4 * i, x[i][lane]);
    }
  }
  std::memset(x, 0, sizeof x);
}

}  // namespace

void chacha_block(ChaChaRounds rounds, ChaChaKey key, std::uint32_t counter, ChaChaNonce nonce,
                  std::span<std::uint8_t, kChaChaBlockLen> out) {
  State s = initial_state(key, counter, nonce.data());
  block_from_state(s, static_cast<int>(rounds), out.data());
  std::memset(s.data(), 0, sizeof s);
}

// Input bytes 0-3 land in word 12 and bytes 4-15 in words 13-15. The eight words returned are 0-3
// and 12-15.
std::array<std::uint8_t, kChaChaKeyLen> hchacha(ChaChaRounds rounds, ChaChaKey key,
                                                std::span<const std::uint8_t, kHChaChaInputLen> input) {
  // The input takes the places of the counter and the nonce; the output is
  // the permuted first and last rows, without the final addition.
  State s = initial_state(key, load_le32(input.data()), input.data() + 4);
  permute(s.data(), static_cast<int>(rounds));
  std::array<std::uint8_t, kChaChaKeyLen> out;
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 16 + 4 * i, s[12 + i]);
  std::memset(s.data(), 0, sizeof s);
  return out;
}

ChaChaCipher::ChaChaCipher(ChaChaRounds rounds, ChaChaKey key, ChaChaNonce nonce, std::uint32_t counter)
    : state_(initial_state(key, counter, nonce.data())), rounds_(static_cast<int>(rounds)) {}

// Wipes the source so that the key and the unread keystream live in one object only. A moved-from
// cipher has no key left and must be assigned to before it is used again.
ChaChaCipher::ChaChaCipher(ChaChaCipher&& other) noexcept
    : state_(other.state_), buffer_(other.buffer_), buffer_pos_(other.buffer_pos_), rounds_(other.rounds_) {
  base::secure_zero(other.state_.data(), sizeof other.state_);
  base::secure_zero(other.buffer_.data(), sizeof other.buffer_);
  other.buffer_pos_ = other.buffer_.size();
}

ChaChaCipher& ChaChaCipher::operator=(ChaChaCipher&& other) noexcept {
  // Without this test a self-move would wipe the cipher's own key.
  if (this != &other) {
    state_ = other.state_;
    buffer_ = other.buffer_;
    buffer_pos_ = other.buffer_pos_;
    rounds_ = other.rounds_;
    base::secure_zero(other.state_.data(), sizeof other.state_);
    base::secure_zero(other.buffer_.data(), sizeof other.buffer_);
    other.buffer_pos_ = other.buffer_.size();
  }
  return *this;
}

ChaChaCipher::~ChaChaCipher() {
  base::secure_zero(state_.data(), sizeof state_);
  base::secure_zero(buffer_.data(), sizeof buffer_);
}

void ChaChaCipher::advance(std::uint64_t blocks) {
  // Treats words 13 and 12 as one 64-bit number: from 0xFFFFFFFF, one more block sets word 12 to 0
  // and adds 1 to word 13.
  std::uint64_t c = (std::uint64_t(state_[13]) << 32 | state_[12]) + blocks;
  state_[12] = std::uint32_t(c);
  state_[13] = std::uint32_t(c >> 32);
}

void ChaChaCipher::refill() {
  // The highest start allowed is 0xFFFFFFFC, whose four blocks end exactly at 0xFFFFFFFF. From
  // 0xFFFFFFFE the other branch runs, and its third block already uses the raised word 13.
  if (state_[12] <= 0xFFFFFFFFu - (kWide - 1)) {
    four_blocks(state_, rounds_, buffer_.data());
    advance(kWide);
  } else {
    // The counter wraps inside this group: take the blocks one by one.
    for (std::size_t i = 0; i < kWide; ++i) {
      block_from_state(state_, rounds_, buffer_.data() + kChaChaBlockLen * i);
      advance(1);
    }
  }
  buffer_pos_ = 0;
}

// Leftover keystream carries over between calls, so the way data is split does not affect the
// result. Calls of 100 and then 200 bytes use 100 bytes of the first buffer, then its other 156
// and 44 of the next. Empty data changes nothing.
void ChaChaCipher::apply(std::span<std::uint8_t> data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    if (buffer_pos_ == buffer_.size()) refill();
    std::size_t take = std::min(n - i, buffer_.size() - buffer_pos_);
    std::uint8_t* d = data.data() + i;
    const std::uint8_t* k = buffer_.data() + buffer_pos_;
    for (std::size_t j = 0; j < take; ++j) d[j] ^= k[j];
    i += take;
    buffer_pos_ += take;
  }
}

}  // namespace zelmio::core::crypto
