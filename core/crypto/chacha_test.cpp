/*
 * Checks the ChaCha block function, stream cipher, HChaCha and ChaCha-Poly1305 against fixed
 * vectors, a scalar reference and libcrypto. our_keystream cuts a message into pieces and runs
 * them through one cipher object; the result must equal the unsplit output of RefChaCha or
 * evp_chacha20. libcrypto serves for 20 rounds alone, so 8-round results rest on the reference and
 * one fixed block. The extended-nonce AEAD test derives its subkey with the same reference and
 * compares two seals.
 */
#include "core/crypto/chacha.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/crypto/aead.h"
#include "core/crypto/chacha_poly1305.h"
#include "core/crypto/test_tools.h"

namespace zelmio::core::crypto {
namespace {

using testing::hex;
using testing::pattern_bytes;

// A deliberately plain ChaCha written from the RFC 8439 text (quarter round,
// column and diagonal rounds, the state layout), one block at a time, with a
// 64-bit block counter over words 12 and 13. The product code computes four
// blocks at once in vector lanes; this one shares nothing with it.
struct RefChaCha {
  // c has to stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; qr passes 16,
  // 12, 8 and 7.
  static std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
  static void qr(std::uint32_t* s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
  }
  // Bytes promote to int, so the last one is made unsigned before its shift by 24: 0x80 or more
  // would otherwise run into the sign bit. The bytes 01 02 03 04 give 0x04030201.
  static std::uint32_t le(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
  // One pass is a double round, so rounds must be even: 8 makes four passes, 20 makes ten. Nothing
  // is added back here; keystream does that itself, and hchacha needs it left out.
  static void inner(std::uint32_t* s, int rounds) {
    for (int i = 0; i < rounds / 2; ++i) {
      qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15);
      qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14);
    }
  }
  // Word 12 comes apart from the other twelve bytes because keystream takes it from its running
  // counter and hchacha from the first four input bytes.
  static void setup(std::uint32_t* s, const std::uint8_t* key, std::uint32_t w12, const std::uint8_t* rest12) {
    s[0] = 0x61707865; s[1] = 0x3320646e; s[2] = 0x79622d32; s[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) s[4 + i] = le(key + 4 * i);
    s[12] = w12;
    for (int i = 0; i < 3; ++i) s[13 + i] = le(rest12 + 4 * i);
  }
  static base::Bytes keystream(int rounds, const std::uint8_t* key, std::uint64_t counter, const std::uint8_t* nonce,
                               std::size_t len) {
    base::Bytes out;
    std::uint32_t n0 = le(nonce);
    // The nonce's first word is the high half of the counter, so a wrap of word 12 carries into
    // word 13. With a nonce word of 5 and counter 0xFFFFFFFF, c is 0x5FFFFFFFF, and the next block
    // has word 12 at 0 and word 13 at 6. The mask keeps a wider counter from altering the nonce
    // word.
    std::uint64_t c = (std::uint64_t(n0) << 32) | (counter & 0xFFFFFFFF);
    while (out.size() < len) {
      std::uint8_t rest[12];
      for (int i = 0; i < 4; ++i) rest[i] = std::uint8_t(std::uint32_t(c >> 32) >> (8 * i));
      std::copy(nonce + 4, nonce + 12, rest + 4);
      std::uint32_t s[16], w[16];
      setup(s, key, std::uint32_t(c), rest);
      // The input state is kept because each output word is the permuted word plus the input word.
      std::copy(s, s + 16, w);
      inner(w, rounds);
      // Both loops stop at len, so the last block may be cut: 65 bytes are one whole block and one
      // byte of the next.
      for (int i = 0; i < 16 && out.size() < len; ++i) {
        std::uint32_t v = w[i] + s[i];
        for (int b = 0; b < 4 && out.size() < len; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
      }
      ++c;
    }
    return out;
  }
  // The 16 input bytes fill words 12 to 15. The words read out are the first and last rows, 32
  // bytes in all, the size of a ChaCha key.
  static base::Bytes hchacha(int rounds, const std::uint8_t* key, const std::uint8_t* in16) {
    std::uint32_t s[16];
    setup(s, key, le(in16), in16 + 4);
    inner(s, rounds);
    base::Bytes out;
    for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) {
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(s[i] >> (8 * b)));
    }
    return out;
  }
};

// libcrypto's ChaCha20 keystream; its 16-byte IV is the 32-bit block
// counter (little-endian) followed by the 96-bit nonce.
base::Bytes evp_chacha20(base::ByteView key, base::ByteView iv16, std::size_t len) {
  base::Bytes out(len, 0);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // Encrypting zeros in place leaves the bare keystream. A failed fetch or allocation
  // short-circuits the rest, and both frees accept null, so cleanup needs no branches. The check
  // is an EXPECT because a gtest ASSERT can't be used in a function that returns a value.
  bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv16.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, out.data(), int(len)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok);
  return out;
}

// piece must not be 0, or the loop never advances. With len 65 and piece 7 there are nine calls of
// 7 bytes and a last one of 2, which takes one byte from each side of the block boundary at 64, so
// the cipher has to keep its place between calls.
base::Bytes our_keystream(ChaChaRounds rounds, base::ByteView key, std::uint32_t counter, base::ByteView nonce,
                          std::size_t len, std::size_t piece) {
  ChaChaCipher c(rounds, key.first<32>(), nonce.first<12>(), counter);
  base::Bytes out(len, 0);
  for (std::size_t pos = 0; pos < len; pos += piece) {
    c.apply(std::span(out).subspan(pos, std::min(piece, len - pos)));
  }
  return out;
}

TEST(ChaCha, Rfc8439BlockFunctionVector) {
  auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = hex("000000090000004a00000000");
  std::array<std::uint8_t, 64> block;
  chacha_block(ChaChaRounds::R20, std::span(key).first<32>(), 1, std::span(nonce).first<12>(), block);
  EXPECT_EQ(base::hex_encode(block),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha, Rounds8ZeroKeyVector) {
  // ChaCha8, 256-bit all-zero key, all-zero nonce and counter: the published
  // first keystream block.
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 64> block;
  chacha_block(ChaChaRounds::R8, key, 0, nonce, block);
  EXPECT_EQ(base::hex_encode(block),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
}

TEST(ChaCha, MatchesThePlainReferenceForBothRoundCounts) {
  const auto key = pattern_bytes(32, 3);
  const auto nonce = pattern_bytes(12, 91);
  // Lengths sit around the 64-byte block and the 256-byte group, and pieces such as 7, 19 and 333
  // fall out of step with both. From 0xFFFFFFFE, two blocks use the old word 13 and the other six
  // of the 512 bytes use the next one; from 0xFFFFFFFC the wrap falls right after the first four
  // blocks.
  struct Case {
    std::uint32_t counter;
    std::size_t len, piece;
  } cases[] = {
      {0, 1, 1},          {0, 64, 64},        {0, 65, 7},          {1, 255, 255}, {0, 256, 256},
      {0, 257, 100},      {5, 1000, 1},       {0, 4096, 333},      {0, 16384, 16384},
      // the block counter wraps inside a four-block group and carries
      {0xFFFFFFFEu, 512, 64}, {0xFFFFFFFCu, 777, 19}, {0xFFFFFFFFu, 130, 130},
  };
  for (auto rounds : {ChaChaRounds::R8, ChaChaRounds::R20}) {
    for (const auto& c : cases) {
      // The cast needs the enumerators to equal their round counts, since the reference divides
      // the number by two.
      auto expected = RefChaCha::keystream(static_cast<int>(rounds), key.data(), c.counter, nonce.data(), c.len);
      EXPECT_EQ(base::hex_encode(our_keystream(rounds, key, c.counter, nonce, c.len, c.piece)),
                base::hex_encode(expected))
          << "rounds " << int(rounds) << " counter " << c.counter << " len " << c.len << " piece " << c.piece;
    }
  }
}

TEST(ChaCha, TwentyRoundsMatchLibcrypto) {
  // libcrypto's counter carries into the nonce's first word as ours does.
  const auto key = pattern_bytes(32, 40);
  const auto nonce = pattern_bytes(12, 200);
  // From 0xFFFFFFFD the wrap comes after three of the sixteen blocks that 1000 bytes touch.
  for (std::uint32_t counter : {0u, 1u, 0xFFFFFFFDu}) {
    base::Bytes iv(16);
    for (int i = 0; i < 4; ++i) iv[i] = std::uint8_t(counter >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    const std::size_t len = 1000;
    auto evp_out = evp_chacha20(key, iv, len);
    EXPECT_EQ(base::hex_encode(our_keystream(ChaChaRounds::R20, key, counter, nonce, len, 77)),
              base::hex_encode(evp_out))
        << "counter " << counter;
  }
}

TEST(HChaCha, MatchesLibcryptoBlockAndThePublishedVector) {
  // The XChaCha draft's HChaCha20 vector.
  auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto in = hex("000000090000004a0000000031415927");
  EXPECT_EQ(base::hex_encode(hchacha(ChaChaRounds::R20, std::span(key).first<32>(), std::span(in).first<16>())),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  // HChaCha is a block without the final addition, read at rows 0 and 3: so
  // libcrypto's ChaCha20 block minus the input words gives it too.
  for (int seed = 0; seed < 4; ++seed) {
    auto k = pattern_bytes(32, 17 * seed);
    auto input = pattern_bytes(16, 101 + seed);
    // The 16 input bytes serve as counter and nonce, so they land in words 12 to 15 just as in
    // HChaCha. 64 bytes are one block, so the counter never moves on.
    auto block = evp_chacha20(k, input, 64);
    const std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    base::Bytes expected;
    for (int i : {0, 1, 2, 3, 12, 13, 14, 15}) {
      std::uint32_t added = RefChaCha::le(block.data() + 4 * i);
      std::uint32_t input_word = i < 4 ? sigma[i] : RefChaCha::le(input.data() + 4 * (i - 12));
      // Unsigned subtraction undoes the addition modulo 2^32 even where it wrapped: 0xFFFFFFFF
      // plus 2 gave 1, and 1 minus 2 is 0xFFFFFFFF again.
      std::uint32_t v = added - input_word;
      for (int b = 0; b < 4; ++b) expected.push_back(std::uint8_t(v >> (8 * b)));
    }
    EXPECT_EQ(base::hex_encode(hchacha(ChaChaRounds::R20, std::span(k).first<32>(), std::span(input).first<16>())),
              base::hex_encode(expected));
    EXPECT_EQ(base::hex_encode(hchacha(ChaChaRounds::R8, std::span(k).first<32>(), std::span(input).first<16>())),
              base::hex_encode(RefChaCha::hchacha(8, k.data(), input.data())));
  }
}

TEST(ChaChaPoly1305, Rfc8439AeadVector) {
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  auto text = base::to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  auto aead = ChaChaPoly1305::create(ChaChaRounds::R20, ChaChaPoly1305::Nonce::Ietf, key);
  ASSERT_TRUE(aead);
  std::array<std::uint8_t, 16> tag;
  ASSERT_TRUE(aead->seal(nonce, aad, text, tag));
  EXPECT_EQ(base::hex_encode(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // seal has overwritten text with the ciphertext. Its first 16 bytes are compared here; the tag,
  // computed over all of it, covers the rest.
  EXPECT_EQ(base::hex_encode(text).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
}

TEST(ChaChaPoly1305, TwentyRoundsAgreeWithLibcrypto) {
  // Our construction against libcrypto's ChaCha20-Poly1305, both ways.
  const auto key = pattern_bytes(32, 9);
  auto ours = ChaChaPoly1305::create(ChaChaRounds::R20, ChaChaPoly1305::Nonce::Ietf, key);
  auto evp = Aead::create(AeadAlgorithm::ChaCha20Poly1305, key);
  ASSERT_TRUE(ours && evp);
  // The AEAD pads associated data to 16-byte blocks for Poly1305, so these lengths need 0, 15, 0
  // and 15 bytes of padding.
  for (std::size_t aad_len : {0u, 1u, 16u, 17u}) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 64u, 255u, 256u, 1000u, 16383u}) {
      auto nonce = pattern_bytes(12, len + aad_len);
      auto aad = pattern_bytes(aad_len, 55);
      auto a = pattern_bytes(len, 1), b = a;
      std::array<std::uint8_t, 16> ta, tb;
      ASSERT_TRUE(ours->seal(nonce, aad, a, ta));
      ASSERT_TRUE(evp->seal(nonce, aad, b, tb));
      EXPECT_EQ(base::hex_encode(a), base::hex_encode(b)) << len;
      EXPECT_EQ(base::hex_encode(ta), base::hex_encode(tb)) << len << " aad " << aad_len;
      // b and tb come from libcrypto, so this opens a message that our code did not seal.
      ASSERT_TRUE(ours->open(nonce, aad, b, tb));
      EXPECT_EQ(b, pattern_bytes(len, 1));
    }
  }
}

TEST(ChaChaPoly1305, ExtendedNonceIsHChaChaSubkeyThenIetf) {
  // XChaCha: subkey = HChaCha(key, nonce[0..16]), inner nonce = 0^4 || nonce[16..24].
  const auto key = pattern_bytes(32, 77);
  const auto nonce = pattern_bytes(24, 13);
  const auto aad = pattern_bytes(5, 2);
  for (auto rounds : {ChaChaRounds::R8, ChaChaRounds::R20}) {
    // The subkey comes from the reference, so an error in the product's HChaCha can't cancel out
    // on both sides.
    auto subkey = RefChaCha::hchacha(static_cast<int>(rounds), key.data(), nonce.data());
    base::Bytes inner_nonce(12, 0);
    std::copy(nonce.begin() + 16, nonce.end(), inner_nonce.begin() + 4);
    auto x = ChaChaPoly1305::create(rounds, ChaChaPoly1305::Nonce::Extended, key);
    auto plain = ChaChaPoly1305::create(rounds, ChaChaPoly1305::Nonce::Ietf, subkey);
    ASSERT_TRUE(x && plain);
    auto a = pattern_bytes(300), b = a;
    std::array<std::uint8_t, 16> ta, tb;
    ASSERT_TRUE(x->seal(nonce, aad, a, ta));
    ASSERT_TRUE(plain->seal(inner_nonce, aad, b, tb));
    EXPECT_EQ(a, b);
    EXPECT_EQ(ta, tb);
  }
}

}  // namespace
}  // namespace zelmio::core::crypto
