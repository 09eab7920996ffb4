// The libcrypto-backed pieces and the AEAD interface, checked against
// Debian's python3 (python3-cryptography, python3-nacl) as an independent
// route.

#include <gtest/gtest.h>

#include "core/crypto/aead.h"
#include "core/crypto/aes_block.h"
#include "core/crypto/digest.h"
#include "core/crypto/evp_stream.h"
#include "core/crypto/test_tools.h"

namespace zelmio::core::crypto {
namespace {

using testing::hex;
using testing::pattern_bytes;
using testing::ScratchDir;

// An EXPECT is used because a gtest ASSERT can't return a value. A failed run gives an empty list,
// so callers must check the count before they index into it.
std::vector<std::string> run_python(const ScratchDir& dir, const std::string& script, const std::string& input) {
  auto lines = testing::run_python_lines(dir, script, input);
  EXPECT_TRUE(lines) << "python3 oracle failed (packages python3-cryptography, python3-nacl)";
  return lines.value_or(std::vector<std::string>{});
}

// An input line is a name and four hex fields: key, nonce, associated data, plaintext. An empty
// field decodes to empty bytes, and bytes.fromhex skips the newline left on the last one. AESGCM
// takes the AES size from the key length, so both AES variants share one name. The answer is the
// ciphertext with the tag at its end.
constexpr const char* kAeadOracle = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
import nacl.bindings as nb
for line in open(sys.argv[1]):
    alg, key, nonce, aad, pt = [bytes.fromhex(x) if i else x for i, x in enumerate(line.split(','))]
    if alg == 'gcm':
        out = AESGCM(key).encrypt(nonce, pt, aad)
    elif alg == 'chacha':
        out = ChaCha20Poly1305(key).encrypt(nonce, pt, aad)
    else:
        out = nb.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, aad, nonce, key)
    print(out.hex())
)";

TEST(Aead, SealMatchesPythonAndOpensBack) {
  ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS();
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    AeadAlgorithm alg;
    const char* tag;
    std::size_t aad_len, len;
  };
  std::vector<Case> cases;
  for (std::size_t len : {0u, 1u, 16u, 17u, 1000u, 16383u}) {
    for (std::size_t aad_len : {0u, 13u}) {
      cases.push_back({AeadAlgorithm::Aes128Gcm, "gcm", aad_len, len});
      cases.push_back({AeadAlgorithm::Aes256Gcm, "gcm", aad_len, len});
      cases.push_back({AeadAlgorithm::ChaCha20Poly1305, "chacha", aad_len, len});
      cases.push_back({AeadAlgorithm::XChaCha20Poly1305, "xchacha", aad_len, len});
    }
  }
  std::string input;
  // The case index i goes into the patterns as i, 3i, 5i and 7i for key, nonce, associated data
  // and plaintext, so case 2 uses 2, 6, 10 and 14. The loop below rebuilds the same values from
  // the same factors, and the two must change together.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    input += std::string(c.tag) + "," + base::hex_encode(pattern_bytes(aead_key_len(c.alg), i)) + "," +
             base::hex_encode(pattern_bytes(aead_nonce_len(c.alg), 3 * i)) + "," +
             base::hex_encode(pattern_bytes(c.aad_len, 5 * i)) + "," + base::hex_encode(pattern_bytes(c.len, 7 * i)) +
             "\n";
  }
  auto expected = run_python(dir, kAeadOracle, input);
  // Without this stop, a short answer would make expected[i] read past the end.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto aead = Aead::create(c.alg, pattern_bytes(aead_key_len(c.alg), i));
    ASSERT_TRUE(aead);
    auto nonce = pattern_bytes(aead_nonce_len(c.alg), 3 * i);
    auto aad = pattern_bytes(c.aad_len, 5 * i);
    auto data = pattern_bytes(c.len, 7 * i);
    std::array<std::uint8_t, 16> tag;
    ASSERT_TRUE(aead->seal(nonce, aad, data, tag));
    // seal works in place and gives the tag separately, so the two are joined to match the
    // script's line; with len 0 that is the tag alone.
    EXPECT_EQ(base::hex_encode(data) + base::hex_encode(tag), expected[i])
        << aead_name(c.alg) << " len " << c.len << " aad " << c.aad_len;
    // The same object opens what it sealed: direction changes per message.
    ASSERT_TRUE(aead->open(nonce, aad, data, tag));
    EXPECT_EQ(data, pattern_bytes(c.len, 7 * i));
  }
}

TEST(Aead, EveryAlgorithmRefusesForgeriesAndWipesTheBuffer) {
  const AeadAlgorithm all[] = {AeadAlgorithm::Aes128Gcm,        AeadAlgorithm::Aes256Gcm,
                               AeadAlgorithm::ChaCha20Poly1305, AeadAlgorithm::ChaCha8Poly1305,
                               AeadAlgorithm::XChaCha20Poly1305, AeadAlgorithm::XChaCha8Poly1305};
  enum class Tamper { Ciphertext, Tag, Aad, Nonce, Key };
  for (auto alg : all) {
    for (auto tamper : {Tamper::Ciphertext, Tamper::Tag, Tamper::Aad, Tamper::Nonce, Tamper::Key}) {
      auto key = pattern_bytes(aead_key_len(alg));
      auto sealer = Aead::create(alg, key);
      ASSERT_TRUE(sealer);
      auto nonce = pattern_bytes(aead_nonce_len(alg), 9);
      auto aad = pattern_bytes(8, 4);
      auto data = pattern_bytes(100, 1);
      std::array<std::uint8_t, 16> tag;
      ASSERT_TRUE(sealer->seal(nonce, aad, data, tag));
      // One bit changes per case. The tag is hit in its last byte, which a comparison that stopped
      // early would miss, and the nonce in its last byte, which for the XChaCha variants goes into
      // the inner nonce and not the subkey.
      switch (tamper) {
        case Tamper::Ciphertext: data[50] ^= 1; break;
        case Tamper::Tag: tag[15] ^= 0x80; break;
        case Tamper::Aad: aad[0] ^= 1; break;
        case Tamper::Nonce: nonce.back() ^= 1; break;
        case Tamper::Key: key[0] ^= 1; break;
      }
      // The opener is made after the switch so that a changed key takes effect; in the other four
      // cases it has the sealing key.
      auto opener = Aead::create(alg, key);
      ASSERT_TRUE(opener);
      auto r = opener->open(nonce, aad, data, tag);
      ASSERT_FALSE(r) << aead_name(alg) << " tamper " << int(tamper);
      // A forgery reports InvalidData, while a wrong key length reports InvalidInput, so the two
      // can be told apart.
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().text(), "authentication failed");
      EXPECT_EQ(data, base::Bytes(100, 0)) << "no unauthenticated plaintext may remain";
    }
  }
}

TEST(Aead, WrongKeyAndNonceLengthsAreRefused) {
  for (auto alg : {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305,
                   AeadAlgorithm::ChaCha8Poly1305, AeadAlgorithm::XChaCha20Poly1305, AeadAlgorithm::XChaCha8Poly1305}) {
    // For a 32-byte key these are 0, 31 and 33 bytes.
    for (std::size_t bad : {std::size_t{0}, aead_key_len(alg) - 1, aead_key_len(alg) + 1}) {
      auto r = Aead::create(alg, base::Bytes(bad, 7));
      ASSERT_FALSE(r) << aead_name(alg) << " " << bad;
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidInput);
    }
    auto aead = Aead::create(alg, base::Bytes(aead_key_len(alg), 7));
    ASSERT_TRUE(aead);
    base::Bytes data(10);
    std::array<std::uint8_t, 16> tag{};
    // The nonce arrives with each call, so its length is tested here and not through create: where
    // 12 bytes are right, seal gets 11 and open gets 13.
    EXPECT_FALSE(aead->seal(base::Bytes(aead_nonce_len(alg) - 1), {}, data, tag));
    EXPECT_FALSE(aead->open(base::Bytes(aead_nonce_len(alg) + 1), {}, data, tag));
  }
}

// The first field picks the job. For hkdf the fourth argument is a run of bytes whose count is the
// output length, since all arguments are decoded from hex. md5 hashes its two arguments joined.
// Any other name encrypts one AES block, for which ECB is the bare block cipher.
constexpr const char* kKdfOracle = R"(
import sys, hashlib
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in open(sys.argv[1]):
    kind, *args = line.strip().split(',')
    a = [bytes.fromhex(x) for x in args]
    if kind == 'hkdf':
        print(HKDF(algorithm=hashes.SHA1(), length=len(a[3]), salt=a[1], info=a[2]).derive(a[0]).hex())
    elif kind == 'md5':
        print(hashlib.md5(a[0] + a[1]).hexdigest())
    else:
        e = Cipher(algorithms.AES(a[0]), modes.ECB()).encryptor()
        print((e.update(a[1]) + e.finalize()).hex())
)";

TEST(Digests, HkdfSha1Md5AndAesBlockMatchPython) {
  ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS();
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  std::string input;
  // Outputs of 16, 20, 32 and 60 bytes take one HMAC-SHA1 round cut short, one whole, two with 12
  // bytes of the second, and three whole. The empty salt must act like twenty zero bytes, which
  // holds because HMAC pads short keys with zeros.
  struct Hkdf {
    std::size_t ikm, salt, out;
  } hkdfs[] = {{16, 16, 16}, {32, 32, 32}, {32, 0, 20}, {20, 10, 60}, {20, 80, 60}};  // a salt over one block is hashed first
  for (auto& h : hkdfs) {
    input += "hkdf," + base::hex_encode(pattern_bytes(h.ikm, 1)) + "," + base::hex_encode(pattern_bytes(h.salt, 2)) +
             "," + base::hex_encode(base::as_bytes("ss-subkey")) + "," + base::hex_encode(base::Bytes(h.out)) + "\n";
  }
  input += "md5," + base::hex_encode(pattern_bytes(32, 5)) + "," + base::hex_encode(pattern_bytes(16, 6)) + "\n";
  // Two empty fields ask for the digest of no bytes, compared below with md5 called with no parts
  // at all.
  input += "md5,,\n";
  for (std::size_t k : {16u, 24u, 32u}) {
    input += "aes," + base::hex_encode(pattern_bytes(k, k)) + "," + base::hex_encode(pattern_bytes(16, 99)) + "\n";
  }
  auto expected = run_python(dir, kKdfOracle, input);
  ASSERT_EQ(expected.size(), std::size(hkdfs) + 2 + 3);
  // line moves on once per comparison, so the checks must keep the order in which the input was
  // written: hkdf, md5, then aes.
  std::size_t line = 0;
  for (auto& h : hkdfs) {
    base::Bytes out(h.out);
    ASSERT_TRUE(hkdf_sha1(pattern_bytes(h.ikm, 1), pattern_bytes(h.salt, 2), base::as_bytes("ss-subkey"), out));
    EXPECT_EQ(base::hex_encode(out), expected[line++]);
  }
  auto m = md5({pattern_bytes(32, 5), pattern_bytes(16, 6)});
  ASSERT_TRUE(m);
  EXPECT_EQ(base::hex_encode(*m), expected[line++]);
  EXPECT_EQ(base::hex_encode(md5({}).value()), expected[line++]);
  for (std::size_t k : {16u, 24u, 32u}) {
    auto aes = AesBlock::create(pattern_bytes(k, k));
    ASSERT_TRUE(aes);
    auto block = pattern_bytes(16, 99);
    ASSERT_TRUE(aes->encrypt(std::span(block).first<16>()));
    EXPECT_EQ(base::hex_encode(block), expected[line++]);
    ASSERT_TRUE(aes->decrypt(std::span(block).first<16>()));
    EXPECT_EQ(block, pattern_bytes(16, 99));
  }
  EXPECT_FALSE(AesBlock::create(base::Bytes(20)));
}

TEST(EvpStreamCipher, SplitCallsEqualOneCallInBothDirections) {
  // CFB and CFB1 feed ciphertext back: a partial block must carry its state
  // into the next call, and the decrypting side must feed back what it read.
  struct Case {
    const char* name;
    std::size_t key_len, iv_len;
  } cases[] = {{"AES-128-CFB1", 16, 16},     {"AES-192-CFB8", 24, 16}, {"AES-256-CFB", 32, 16},
               {"CAMELLIA-128-CFB", 16, 16}, {"AES-128-OFB", 16, 16},  {"CAMELLIA-256-CTR", 32, 16},
               {"RC4", 16, 0}};
  for (const auto& [name, key_len, iv_len] : cases) {
    auto key = pattern_bytes(key_len, 3);
    auto iv = pattern_bytes(iv_len, 8);
    auto whole = EvpStreamCipher::create(name, key, iv, CipherDirection::Encrypt);
    // The streamed part of a gtest ASSERT runs only on failure, so error() isn't called on a good
    // result.
    ASSERT_TRUE(whole) << name << ": " << whole.error().text();
    const auto plain = pattern_bytes(1000);
    auto one_shot = plain;
    ASSERT_TRUE(whole->apply(one_shot));
    // A cipher that left the data alone would pass the round trip below.
    EXPECT_NE(one_shot, plain);

    // whole has already used 1000 bytes of its stream, so the split runs need fresh objects with
    // the same key and IV.
    auto split_enc = EvpStreamCipher::create(name, key, iv, CipherDirection::Encrypt);
    auto split_dec = EvpStreamCipher::create(name, key, iv, CipherDirection::Decrypt);
    ASSERT_TRUE(split_enc && split_dec);
    auto data = plain;
    // The added 1 keeps step from reaching 0, so the loop ends. It runs 1, 4, 13, 40, 39, which
    // puts the first cuts at 1, 5, 18, 58 and 97.
    for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 3 % 41 + 1) {
      auto piece = std::span(data).subspan(pos, std::min(step, data.size() - pos));
      ASSERT_TRUE(split_enc->apply(piece));
    }
    EXPECT_EQ(data, one_shot) << name;
    // Decryption cuts at other places, first at 5, 41, 72 and 105, so it can't lean on the
    // encryptor's boundaries.
    for (std::size_t pos = 0, step = 5; pos < data.size(); pos += step, step = step * 7 % 37 + 1) {
      auto piece = std::span(data).subspan(pos, std::min(step, data.size() - pos));
      ASSERT_TRUE(split_dec->apply(piece));
    }
    EXPECT_EQ(data, plain) << name;
  }
}

TEST(EvpStreamCipher, RefusesWrongLengthsAndUnknownNames) {
  EXPECT_EQ(EvpStreamCipher::create("AES-128-CTR", base::Bytes(15), base::Bytes(16), CipherDirection::Encrypt)
                .error()
                .kind(),
            base::IoErrorKind::InvalidInput);
  EXPECT_EQ(EvpStreamCipher::create("AES-128-CTR", base::Bytes(16), base::Bytes(12), CipherDirection::Encrypt)
                .error()
                .kind(),
            base::IoErrorKind::InvalidInput);
  // create looks the name up before it checks lengths, so this fails in the fetch and has kind
  // Other, not InvalidInput.
  auto unknown = EvpStreamCipher::create("NO-SUCH-CIPHER", base::Bytes(16), {}, CipherDirection::Encrypt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), base::IoErrorKind::Other);
}

}  // namespace
}  // namespace zelmio::core::crypto
