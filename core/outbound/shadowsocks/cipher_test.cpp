// The Shadowsocks method ciphers against outside references: `openssl enc`
// for the stream methods, b3sum for the BLAKE3 subkeys, and Debian's python3
// (python3-cryptography, python3-nacl) for HKDF, the AEADs and AES blocks.

#include "core/outbound/shadowsocks/cipher.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "core/crypto/test_tools.h"

namespace zelmio::core::outbound::shadowsocks {
namespace {

using crypto::testing::pattern_bytes;
using crypto::testing::run_capture;
using crypto::testing::ScratchDir;
using M = ShadowsocksMethod;

constexpr std::size_t kTag = 16;

std::string hexs(base::ByteView b) { return base::hex_encode(b); }

// Joins the parts in the order given. That order matters where the result is hashed: key before
// salt gives a different subkey than salt before key.
base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shared fixture for the tests that ask outside programs for expected values. Each test builds its
// inputs, gets reference output through python() or b3(), then compares it with the C++ result.
// Input files go to the fixture's scratch directory.
class Oracles : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELMIO_SKIP_WITHOUT_REFERENCE_PROGRAMS();
    // A fatal failure here keeps the test body from running without a directory to write its
    // inputs to.
    ASSERT_TRUE(dir_.ok());
  }

  // Runs the script on the input and returns its output lines. EXPECT is used because gtest's
  // ASSERT macros need a function returning void. On failure the caller gets an empty list, so
  // callers must assert the line count before they index into it.
  std::vector<std::string> python(const std::string& script, const std::string& input) {
    auto lines = crypto::testing::run_python_lines(dir_, script, input);
    EXPECT_TRUE(lines) << "python3 oracle failed (packages python3-cryptography, python3-nacl)";
    return lines.value_or(std::vector<std::string>{});
  }

  // BLAKE3 through b3sum: plain hash, or derive-key with a context.
  base::Bytes b3(base::ByteView input, std::string_view context = {}) {
    // The same file name is reused on each call, so the digest is read back and returned as bytes
    // before a later call replaces the input.
    auto path = dir_.write("b3-input", input);
    std::string cmd = "b3sum --no-names ";
    // The single quotes keep a context with spaces, such as "shadowsocks 2022 session subkey", one
    // shell argument. A context that itself held a single quote would break the command.
    if (!context.empty()) cmd += "--derive-key '" + std::string(context) + "' ";
    auto out = run_capture(cmd + path);
    EXPECT_TRUE(out) << "b3sum failed (package b3sum)";
    // Keeps the first 64 hex digits, which are 32 bytes, and so drops the line end that follows
    // them. Callers that need a 16-byte key shorten the result themselves.
    return base::hex_decode(out.value_or("").substr(0, 64)).value_or(base::Bytes{});
  }

  ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Stream methods

// What `openssl enc` calls each method, with the key and IV it takes.
struct EncArgs {
  std::string cipher, key_hex, iv_hex, extra;
};

// Turns a method into openssl arguments; by default the method's own name is the cipher name. An
// empty iv_hex later leaves out the -iv option.
EncArgs enc_args(M m, base::ByteView key, base::ByteView iv) {
  std::string name(method_facts(m).name);
  // RC4 lives in OpenSSL's legacy provider. Once a provider is named explicitly the default one is
  // no longer loaded by itself, so both are listed.
  if (m == M::Rc4) return {"rc4", hexs(key), "", "-provider legacy -provider default"};
  // openssl's chacha20 takes a 16-byte IV: the block counter first, then the nonce. The four zero
  // bytes in front of the 12-byte IV start the counter at block 0.
  if (m == M::Chacha20Ietf) return {"chacha20", hexs(key), "00000000" + hexs(iv), ""};
  return {name, hexs(key), hexs(iv), ""};
}

class StreamMethods : public Oracles {
 protected:
  // Encrypts with the raw key and IV, so openssl derives nothing from a password and writes no
  // salt header. The result is nullopt when the command fails, otherwise the raw ciphertext bytes
  // held in a string.
  std::optional<std::string> openssl_enc(const EncArgs& a, base::ByteView plain) {
    auto in = dir_.write("plain", plain);
    auto out = dir_.file("cipher");
    std::string cmd = "openssl enc -" + a.cipher + " -e -K " + a.key_hex + (a.iv_hex.empty() ? "" : " -iv " + a.iv_hex) +
                      " " + a.extra + " -in " + in + " -out " + out + " 2>&1";
    if (!run_capture(cmd)) return std::nullopt;
    return crypto::testing::read_file(out);
  }
};

TEST_F(StreamMethods, EveryCipherMethodMatchesOpensslEncAndRoundTrips) {
  const auto plain = pattern_bytes(1000, 11);
  // Starts at 2 because "table" has no key and no openssl counterpart; it has its own test below.
  for (int n = 2; n <= 34; ++n) {
    auto m = static_cast<M>(n);
    SCOPED_TRACE(std::string(method_facts(m).name));
    auto key = pattern_bytes(method_key_len(m), 3 * n);
    auto iv = pattern_bytes(method_iv_len(m), 5 * n);

    auto enc = StreamCipher::create(m, CipherDirection::Encrypt, key, iv);
    ASSERT_TRUE(enc) << enc.error().text();
    auto data = plain;
    // Uneven pieces: partial blocks must carry over between calls.
    for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, step = step * 5 % 47 + 1) {
      // The steps run 1, 6, 31, 15, 29 and so on, staying between 1 and 47, so the pieces start at
      // many offsets within a block. The min() trims the last piece to end at byte 1000.
      ASSERT_TRUE(enc->apply(std::span(data).subspan(pos, std::min(step, data.size() - pos))));
    }

    EncArgs args = enc_args(m, key, iv);
    if (m == M::Rc4Md5) {
      // rc4-md5 is RC4 under MD5(key || IV); openssl has no such cipher, so
      // the per-stream key comes from python's hashlib.
      auto md5 = python("import sys,hashlib\nprint(hashlib.md5(bytes.fromhex(open(sys.argv[1]).read())).hexdigest())",
                        hexs(cat({key, iv})));
      ASSERT_EQ(md5.size(), 1u);
      // The 16-byte MD5 digest already contains the IV, so RC4 gets it as its whole key and no IV
      // is passed.
      args = {"rc4", md5[0], "", "-provider legacy -provider default"};
    }
    auto expected = openssl_enc(args, plain);
    ASSERT_TRUE(expected) << "openssl enc failed for " << args.cipher;
    EXPECT_EQ(hexs(data), hexs(base::as_bytes(*expected)));

    auto dec = StreamCipher::create(m, CipherDirection::Decrypt, key, iv);
    ASSERT_TRUE(dec);
    // 333 is 20 * 16 + 13, so the split falls inside a cipher block and the decrypting side must
    // also carry its position over. Data is decrypted in place, which is why it can be compared
    // with the plaintext afterwards.
    ASSERT_TRUE(dec->apply(std::span(data).first(333)));
    ASSERT_TRUE(dec->apply(std::span(data).subspan(333)));
    EXPECT_EQ(data, plain);
  }
}

// Reference for "table", with one hex password per line; a blank line is the empty password. The
// first 8 bytes of MD5(password), read as little-endian, give a. The identity table is then sorted
// 1023 times by a % (x + i). Stability matters because entries with equal remainders must keep
// their order from the previous round. The divisor is never zero, since i starts at 1.
constexpr const char* kTableOracle = R"(
import sys, hashlib, struct
for line in open(sys.argv[1]):
    password = bytes.fromhex(line.strip())
    a = struct.unpack('<QQ', hashlib.md5(password).digest())[0]
    table = list(range(256))
    for i in range(1, 1024):
        table.sort(key=lambda x: a % (x + i))  # stable, like the original cmp sort
    print(bytes(table).hex())
)";

TEST_F(StreamMethods, TableIsTheClassicPasswordSubstitution) {
  const std::string passwords[] = {"", "foobar!", "\xe5\xaf\x86\xe7\xa0\x81 with spaces"};
  std::string input;
  // Passwords travel as hex so that spaces and non-ASCII bytes reach python unchanged, one per
  // line.
  for (const auto& p : passwords) input += hexs(base::as_bytes(p)) + "\n";
  auto expected = python(kTableOracle, input);
  ASSERT_EQ(expected.size(), std::size(passwords));
  // Each thread keeps its last table: going back and forth between lines
  // must never hand one line another line's table.
  for (std::size_t i : {0u, 1u, 2u, 2u, 0u, 1u, 0u}) {
    // Both directions are built back to back from one password, so a remembered encrypting map
    // must not be handed out as the decrypting one either.
    auto enc = StreamCipher::create(M::Table, CipherDirection::Encrypt, {}, {}, passwords[i]);
    auto dec = StreamCipher::create(M::Table, CipherDirection::Decrypt, {}, {}, passwords[i]);
    ASSERT_TRUE(enc && dec);
    base::Bytes all(256);
    // With the input bytes 0 to 255 in order, position b ends up holding the image of b, so the
    // encrypted buffer is the substitution map itself. Decrypting it must give back 0 to 255,
    // which shows that the second map is the inverse of the first.
    std::iota(all.begin(), all.end(), 0);
    ASSERT_TRUE(enc->apply(all));
    EXPECT_EQ(hexs(all), expected[i]) << "password " << i;
    ASSERT_TRUE(dec->apply(all));
    for (int b = 0; b < 256; ++b) ASSERT_EQ(all[b], b);
  }
}

TEST(StreamMethodsRefuse, WrongLengthsAndOtherFamilies) {
  for (int n = 1; n <= 34; ++n) {
    auto m = static_cast<M>(n);
    auto key = pattern_bytes(method_key_len(m));
    auto iv = pattern_bytes(method_iv_len(m));
    // One byte more than the method's key length, so this is the overlong case. For "table" it is
    // a single byte where no key is taken.
    auto short_key = pattern_bytes(method_key_len(m) + 1);
    auto long_iv = pattern_bytes(method_iv_len(m) + 1);
    auto a = StreamCipher::create(m, CipherDirection::Encrypt, short_key, iv);
    auto b = StreamCipher::create(m, CipherDirection::Encrypt, key, long_iv);
    ASSERT_FALSE(a) << method_facts(m).name;
    ASSERT_FALSE(b) << method_facts(m).name;
    EXPECT_EQ(a.error().kind(), base::IoErrorKind::InvalidInput);
    EXPECT_EQ(b.error().kind(), base::IoErrorKind::InvalidInput);
    // "table" has a key length of zero, so key.size() - 1 would wrap around and first() would be
    // called out of range.
    if (m != M::Table) {
      auto shorter = StreamCipher::create(m, CipherDirection::Encrypt, base::ByteView(key).first(key.size() - 1), iv);
      EXPECT_FALSE(shorter) << method_facts(m).name;
    }
  }
  for (M m : {M::None, M::Aes128Gcm, M::Blake3Chacha8Poly13052022}) {
    // Key and salt have the right lengths for their own method, so the refusal comes from the
    // method's family and not from a length check.
    EXPECT_FALSE(StreamCipher::create(m, CipherDirection::Encrypt, pattern_bytes(method_key_len(m)),
                                      pattern_bytes(method_salt_len(m))));
  }
  // The key error names the method and the lengths, never key bytes.
  auto e = StreamCipher::create(M::Aes256Cfb, CipherDirection::Encrypt, base::Bytes(31, 0xAB), base::Bytes(16));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "aes-256-cfb needs a key of 32 bytes, got 31");
}

// ---------------------------------------------------------------------------
// AEAD and AEAD-2022 session ciphers

constexpr const char* kAeadOracle = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
import nacl.bindings as nb
def seal(alg, key, nonce, pt):
    if alg == 'gcm': return AESGCM(key).encrypt(nonce, pt, None)
    if alg == 'chacha': return ChaCha20Poly1305(key).encrypt(nonce, pt, None)
    if alg == 'xchacha': return nb.crypto_aead_xchacha20poly1305_ietf_encrypt(pt, None, nonce, key)
for line in open(sys.argv[1]):
    op, *a = line.strip().split(',')
    if op == 'ss-aead':   # alg, key, salt, nonce, pt: HKDF-SHA1 session subkey, then seal
        key, salt, nonce, pt = (bytes.fromhex(x) for x in a[1:])
        sub = HKDF(algorithm=hashes.SHA1(), length=len(key), salt=salt, info=b'ss-subkey').derive(key)
        print(sub.hex() + ',' + seal(a[0], sub, nonce, pt).hex())
    elif op == 'seal':    # alg, key, nonce, pt
        key, nonce, pt = (bytes.fromhex(x) for x in a[1:])
        print(seal(a[0], key, nonce, pt).hex())
    elif op == 'ecb':     # key, block
        e = Cipher(algorithms.AES(bytes.fromhex(a[0])), modes.ECB()).encryptor()
        print((e.update(bytes.fromhex(a[1])) + e.finalize()).hex())
)";

// The nonce as the session counter lays it out: the low 8 bytes hold n in little-endian order and
// the last 4 stay zero. For n = 3 the hex text starts with 03, for n = 256 with 0001.
std::string le_nonce(std::uint64_t n) {
  base::Bytes b(12, 0);
  for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(n >> (8 * i));
  return hexs(b);
}

// One chunk as the stream writers make it: sealed length, sealed payload.
base::Bytes seal_chunk(AeadCipher& c, base::ByteView payload) {
  // Layout: 2 length bytes, 16 tag bytes, the payload, 16 tag bytes. A 300-byte payload gives 334
  // bytes, with the payload starting at offset 18.
  base::Bytes out(2 + kTag + payload.size() + kTag);
  // The length is big-endian, so 300 (0x012c) becomes 01 2c. Two bytes limit a payload to 65535.
  out[0] = std::uint8_t(payload.size() >> 8);
  out[1] = std::uint8_t(payload.size());
  // The length block must be sealed before the payload, since each call uses up one counter value
  // and a reader opens them in this order.
  EXPECT_TRUE(c.seal_next(std::span(out).first(2 + kTag)));
  std::copy(payload.begin(), payload.end(), out.begin() + 2 + kTag);
  EXPECT_TRUE(c.seal_next(std::span(out).subspan(2 + kTag)));
  return out;
}

class AeadMethods : public Oracles {};

TEST_F(AeadMethods, HkdfSubkeyAndChunkSealMatchPython) {
  // The two blocks of a chunk use nonces 0 and 1; a second chunk 2 and 3.
  const auto payload = pattern_bytes(300, 1);
  struct Case {
    M method;
    const char* alg;
  } cases[] = {{M::Aes128Gcm, "gcm"}, {M::Aes256Gcm, "gcm"}, {M::Chacha20IetfPoly1305, "chacha"}};
  std::string input;
  for (const auto& c : cases) {
    auto key = pattern_bytes(method_key_len(c.method), 7);
    auto salt = pattern_bytes(method_salt_len(c.method), 9);
    // 0x012c is 300, the payload size, so this is the plaintext of the length block that
    // seal_chunk writes.
    base::Bytes len{0x01, 0x2c};
    input += std::string("ss-aead,") + c.alg + "," + hexs(key) + "," + hexs(salt) + "," + le_nonce(0) + "," +
             hexs(len) + "\n";
    // Nonce 3 belongs to the payload of the second chunk. A match shows that the counter advanced
    // once for each of the three blocks sealed before it.
    input += std::string("ss-aead,") + c.alg + "," + hexs(key) + "," + hexs(salt) + "," + le_nonce(3) + "," +
             hexs(payload) + "\n";
  }
  auto expected = python(kAeadOracle, input);
  ASSERT_EQ(expected.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    M m = cases[i].method;
    SCOPED_TRACE(std::string(method_facts(m).name));
    auto key = pattern_bytes(method_key_len(m), 7);
    auto salt = pattern_bytes(method_salt_len(m), 9);
    base::Bytes subkey(method_key_len(m));
    ASSERT_TRUE(ss_session_subkey(m, key, salt, subkey));
    auto sub_and_len = expected[2 * i];
    EXPECT_EQ(hexs(subkey), sub_and_len.substr(0, sub_and_len.find(',')));

    auto writer = AeadCipher::for_salt(m, key, salt);
    ASSERT_TRUE(writer);
    auto first = seal_chunk(*writer, payload);
    auto second = seal_chunk(*writer, payload);
    EXPECT_EQ(hexs(std::span(first).first(2 + kTag)), sub_and_len.substr(sub_and_len.find(',') + 1));
    auto payload_line = expected[2 * i + 1];
    EXPECT_EQ(hexs(std::span(second).subspan(2 + kTag)), payload_line.substr(payload_line.find(',') + 1));

    // A fresh cipher starts at nonce 0 again, so it has to open both chunks in the order in which
    // they were sealed.
    auto reader = AeadCipher::for_salt(m, key, salt);
    ASSERT_TRUE(reader);
    for (auto* chunk : {&first, &second}) {
      ASSERT_TRUE(reader->open_next(std::span(*chunk).first(2 + kTag)));
      // The length was decrypted in place: 0x01 << 8 | 0x2c is 256 + 44.
      EXPECT_EQ((*chunk)[0] << 8 | (*chunk)[1], 300);
      ASSERT_TRUE(reader->open_next(std::span(*chunk).subspan(2 + kTag)));
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), chunk->begin() + 2 + kTag));
    }
  }
}

TEST_F(AeadMethods, Blake3SessionSubkeyAndChunkSealMatchB3sumAndPython) {
  const auto payload = pattern_bytes(1000, 5);
  struct Case {
    M method;
    const char* alg;  // null: ChaCha8, which no outside tool has
  } cases[] = {{M::Blake3Aes128Gcm2022, "gcm"},
               {M::Blake3Aes256Gcm2022, "gcm"},
               {M::Blake3Chacha20Poly13052022, "chacha"},
               {M::Blake3Chacha8Poly13052022, nullptr}};
  std::string input;
  std::vector<base::Bytes> subkeys;
  for (const auto& c : cases) {
    auto key = pattern_bytes(method_key_len(c.method), 21);
    auto salt = pattern_bytes(method_salt_len(c.method), 22);
    auto full = b3(cat({key, salt}), kSessionSubkeyContext);
    // b3() returns 32 bytes; a method with a 16-byte key uses only the first 16 of them.
    subkeys.emplace_back(full.begin(), full.begin() + method_key_len(c.method));
    // Nonce 1 is the payload block of the first chunk, nonce 0 having gone to its length. A case
    // without an outside tool writes no line.
    if (c.alg) input += std::string("seal,") + c.alg + "," + hexs(subkeys.back()) + "," + le_nonce(1) + "," +
                        hexs(payload) + "\n";
  }
  auto expected = python(kAeadOracle, input);
  // Four cases but three lines. Indexing expected by case number works only because the case
  // without a line comes last; a new case with a tool must go before it.
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    M m = cases[i].method;
    SCOPED_TRACE(std::string(method_facts(m).name));
    auto key = pattern_bytes(method_key_len(m), 21);
    auto salt = pattern_bytes(method_salt_len(m), 22);
    base::Bytes subkey(method_key_len(m));
    ASSERT_TRUE(ss_session_subkey(m, key, salt, subkey));
    EXPECT_EQ(subkey, subkeys[i]);

    auto writer = AeadCipher::for_salt(m, key, salt);
    ASSERT_TRUE(writer);
    auto chunk = seal_chunk(*writer, payload);
    if (cases[i].alg) {
      EXPECT_EQ(hexs(std::span(chunk).subspan(2 + kTag)), expected[i]);
    } else {
      // ChaCha8-Poly1305 under the b3sum subkey, nonce 1.
      auto aead = crypto::Aead::create(crypto::AeadAlgorithm::ChaCha8Poly1305, subkeys[i]);
      ASSERT_TRUE(aead);
      auto body = payload;
      std::array<std::uint8_t, 16> tag;
      ASSERT_TRUE(aead->seal(base::hex_decode(le_nonce(1)).value(), {}, body, tag));
      // The Aead call returns the tag separately, while a chunk carries it after the body, hence
      // the joined text. This reference uses the project's own ChaCha8, so it checks the subkey,
      // nonce and layout, not the algorithm itself.
      EXPECT_EQ(hexs(std::span(chunk).subspan(2 + kTag)), hexs(body) + hexs(tag));
    }
  }
}

TEST_F(AeadMethods, UdpSessionCiphersMatchOutsideReferences) {
  const std::uint64_t session_id = 0x0102030405060708ull;
  const auto payload = pattern_bytes(200, 8);
  // The session id's bytes, most significant first. Because they run from 1 to 8, hashing the id
  // in little-endian order would give a different subkey and fail the comparison.
  base::Bytes id_be{1, 2, 3, 4, 5, 6, 7, 8};
  std::string input;
  // 38, 39: AES-GCM under BLAKE3 subkey of key || session id, 12-byte nonce.
  for (M m : {M::Blake3Aes128Gcm2022, M::Blake3Aes256Gcm2022}) {
    auto key = pattern_bytes(method_key_len(m), 30);
    auto sub = b3(cat({key, id_be}), kSessionSubkeyContext);
    sub.resize(method_key_len(m));
    // The arguments for key and nonce must stay the same as in the sealing loop below, which
    // builds both again with 30 and 40.
    input += "seal,gcm," + hexs(sub) + "," + hexs(pattern_bytes(12, 40)) + "," + hexs(payload) + "\n";
  }
  // 40: XChaCha20-Poly1305 under the key itself.
  input += "seal,xchacha," + hexs(pattern_bytes(32, 30)) + "," + hexs(pattern_bytes(24, 40)) + "," + hexs(payload) +
           "\n";
  auto expected = python(kAeadOracle, input);
  ASSERT_EQ(expected.size(), 3u);
  std::size_t line = 0;
  for (M m : {M::Blake3Aes128Gcm2022, M::Blake3Aes256Gcm2022, M::Blake3Chacha20Poly13052022}) {
    auto c = AeadCipher::for_udp_session(m, pattern_bytes(method_key_len(m), 30), session_id);
    ASSERT_TRUE(c);
    // nonce_len() is 12 for the AES-GCM methods and 24 for XChaCha20, matching the nonces sent to
    // python above.
    auto nonce = pattern_bytes(c->nonce_len(), 40);
    // The 16 zero bytes are the room that seal() fills with the tag.
    auto packet = cat({payload, base::Bytes(kTag)});
    ASSERT_TRUE(c->seal(nonce, packet));
    EXPECT_EQ(hexs(packet), expected[line++]) << method_facts(m).name;
    ASSERT_TRUE(c->open(nonce, packet));
    // Only the payload part is compared; the tag room behind it is not part of the plaintext.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin()));
  }
  // 41: XChaCha8-Poly1305 under the key; a different session id changes nothing.
  auto a = AeadCipher::for_udp_session(M::Blake3Chacha8Poly13052022, pattern_bytes(32, 30), 1);
  auto b = AeadCipher::for_udp_session(M::Blake3Chacha8Poly13052022, pattern_bytes(32, 30), 2);
  auto x = crypto::Aead::create(crypto::AeadAlgorithm::XChaCha8Poly1305, pattern_bytes(32, 30));
  ASSERT_TRUE(a && b && x);
  EXPECT_EQ(a->nonce_len(), kUdpXChaChaNonceLen);
  // All copies are taken before anything is sealed, because sealing overwrites its buffer. px has
  // no tag room, since the plain Aead writes its tag to a separate array.
  auto pa = cat({payload, base::Bytes(kTag)}), pb = pa, px = payload;
  std::array<std::uint8_t, 16> tag;
  auto nonce = pattern_bytes(24, 40);
  ASSERT_TRUE(a->seal(nonce, pa));
  ASSERT_TRUE(b->seal(nonce, pb));
  ASSERT_TRUE(x->seal(nonce, {}, px, tag));
  // Session ids 1 and 2 give identical packets because the key is used directly, without a subkey
  // that would mix in the id.
  EXPECT_EQ(pa, pb);
  EXPECT_EQ(hexs(pa), hexs(px) + hexs(tag));
}

TEST(AeadCipherNonce, CountsLittleEndianWithCarry) {
  auto c = AeadCipher::for_salt(M::Aes128Gcm, pattern_bytes(16), pattern_bytes(16));
  ASSERT_TRUE(c);
  // Tag room only, which is an empty plaintext. Its contents do not matter here, as the test looks
  // only at the counter.
  base::Bytes chunk(kTag);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(c->seal_next(chunk));
  EXPECT_EQ(hexs(c->next_nonce()), "ff0000000000000000000000");
  // The 256th call takes the first byte from ff to 00 and carries 1 into the second byte. A
  // big-endian counter would have changed the last bytes instead.
  ASSERT_TRUE(c->seal_next(chunk));
  EXPECT_EQ(hexs(c->next_nonce()), "000100000000000000000000");
}

TEST(AeadCipherOpen, RefusesForgeriesAndWrongSessions) {
  for (int n = 35; n <= 41; ++n) {
    auto m = static_cast<M>(n);
    SCOPED_TRACE(std::string(method_facts(m).name));
    auto key = pattern_bytes(method_key_len(m), 1);
    auto salt = pattern_bytes(method_salt_len(m), 2);
    auto writer = AeadCipher::for_salt(m, key, salt);
    ASSERT_TRUE(writer);
    auto chunk = seal_chunk(*writer, pattern_bytes(64));

    // Each case changes one bit of the key, the salt or the length block. Index 17 is the last
    // byte of that block's tag, since 2 + 16 bytes cover indices 0 to 17.
    struct Tamper {
      const char* what;
      std::function<void(base::Bytes& k, base::Bytes& s, base::Bytes& c)> apply;
    } tampers[] = {
        {"length block", [](auto&, auto&, auto& c) { c[0] ^= 1; }},
        {"length tag", [](auto&, auto&, auto& c) { c[17] ^= 0x40; }},
        {"other salt", [](auto&, auto& s, auto&) { s[0] ^= 1; }},
        {"other key", [](auto& k, auto&, auto&) { k.back() ^= 1; }},
    };
    for (const auto& t : tampers) {
      // Fresh copies for every case, so that one change cannot cause the next failure and the
      // original chunk stays intact for the check after the loop.
      auto k = key, s = salt, c = chunk;
      t.apply(k, s, c);
      auto reader = AeadCipher::for_salt(m, k, s);
      // Creation succeeds even with a changed key or salt, because their lengths are still right.
      // The mismatch can only show up when the tag is checked.
      ASSERT_TRUE(reader);
      auto r = reader->open_next(std::span(c).first(2 + kTag));
      ASSERT_FALSE(r) << t.what;
      EXPECT_EQ(r.error().kind(), base::IoErrorKind::InvalidData);
    }
    // Blocks out of order fail: the payload block opened with nonce 0.
    auto reader = AeadCipher::for_salt(m, key, salt);
    ASSERT_TRUE(reader);
    auto c = chunk;
    EXPECT_FALSE(reader->open_next(std::span(c).subspan(2 + kTag)));
    // A chunk without room for its tag.
    base::Bytes tiny(kTag - 1);
    EXPECT_FALSE(reader->open_next(tiny));
    EXPECT_FALSE(reader->seal_next(tiny));
  }
}

TEST(AeadCipherCreate, RefusesWrongLengthsAndFamilies) {
  for (int n = 35; n <= 41; ++n) {
    auto m = static_cast<M>(n);
    auto key = pattern_bytes(method_key_len(m));
    auto salt = pattern_bytes(method_salt_len(m));
    EXPECT_FALSE(AeadCipher::for_salt(m, base::ByteView(key).first(key.size() - 1), salt)) << n;
    EXPECT_FALSE(AeadCipher::for_salt(m, key, base::ByteView(salt).first(salt.size() - 1))) << n;
    // Doubling a 16-byte key gives 32 bytes, a valid AES size, yet it must be refused: the length
    // has to fit the method, not just the algorithm.
    EXPECT_FALSE(AeadCipher::for_salt(m, cat({key, key}), salt)) << n;
  }
  // Three mismatches: a stream method has no session cipher, an AEAD method before the 2022 family
  // has no UDP session cipher, and a 16-byte key does not fit a 32-byte method.
  EXPECT_FALSE(AeadCipher::for_salt(M::Aes128Ctr, pattern_bytes(16), pattern_bytes(16)));
  EXPECT_FALSE(AeadCipher::for_udp_session(M::Aes128Gcm, pattern_bytes(16), 1));
  EXPECT_FALSE(AeadCipher::for_udp_session(M::Blake3Aes256Gcm2022, pattern_bytes(16), 1));
  base::Bytes out(16);
  // Key and salt are fine here; the 16-byte output is what is wrong, because this method's subkey
  // takes 32 bytes.
  EXPECT_FALSE(ss_session_subkey(M::Blake3Aes256Gcm2022, pattern_bytes(32), pattern_bytes(32), out));
}

// ---------------------------------------------------------------------------
// AEAD-2022 identity and separate headers

TEST_F(AeadMethods, StreamIdentityHeadersFollowTheChainOfKeys) {
  // Method 38 with two identity keys, method 39 with one.
  struct Case {
    M method;
    std::size_t identity_count;
  } cases[] = {{M::Blake3Aes128Gcm2022, 2}, {M::Blake3Aes256Gcm2022, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(method_facts(c.method).name));
    std::size_t kl = method_key_len(c.method);
    std::vector<base::Bytes> ids;
    // Every key in the chain differs, so a header built from the wrong neighbour gives a different
    // block.
    for (std::size_t i = 0; i < c.identity_count; ++i) ids.push_back(pattern_bytes(kl, 50 + i));
    auto user_key = pattern_bytes(kl, 60);
    auto salt = pattern_bytes(method_salt_len(c.method), 70);

    std::string input;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto subkey = b3(cat({ids[i], salt}), kIdentitySubkeyContext);
      subkey.resize(kl);
      // With two identity keys, header 0 carries the hash of key 1 and header 1 that of the user
      // key. With one identity key, its header points straight to the user key.
      auto next = i + 1 < ids.size() ? ids[i + 1] : user_key;
      auto hash = b3(next);
      input += "ecb," + hexs(subkey) + "," + hexs(std::span(hash).first(16)) + "\n";
    }
    auto expected = python(kAeadOracle, input);
    ASSERT_EQ(expected.size(), ids.size());

    // The buffer starts out holding the salt, so the size and offset checks below also show that
    // headers are appended after existing bytes.
    base::Bytes out = salt;
    ASSERT_TRUE(ss2022_make_identity_header(c.method, ids, user_key, salt, out));
    ASSERT_EQ(out.size(), salt.size() + 16 * ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(hexs(std::span(out).subspan(salt.size() + 16 * i, 16)), expected[i]) << "header " << i;
    }
  }
}

TEST_F(AeadMethods, UdpIdentityAndSeparateHeadersMatchAesEcb) {
  const M m = M::Blake3Aes128Gcm2022;
  std::vector<base::Bytes> ids = {pattern_bytes(16, 80), pattern_bytes(16, 81)};
  auto user_key = pattern_bytes(16, 82);
  auto header = pattern_bytes(16, 83);  // session id and packet id, in the clear

  std::string input;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto hash = b3(i + 1 < ids.size() ? ids[i + 1] : user_key);
    // The XOR comes before the AES step, which ties each identity header to this packet's session
    // id and packet id. Only the first 16 hash bytes are used.
    for (std::size_t j = 0; j < 16; ++j) hash[j] ^= header[j];
    // Unlike the stream headers, the identity key itself is the AES key here; no subkey is derived
    // from a salt.
    input += "ecb," + hexs(ids[i]) + "," + hexs(std::span(hash).first(16)) + "\n";
  }
  // A client packet's separate header is encrypted under the first identity key, so this third
  // line is the reference for the in-place call at the end.
  input += "ecb," + hexs(ids[0]) + "," + hexs(header) + "\n";
  auto expected = python(kAeadOracle, input);
  ASSERT_EQ(expected.size(), 3u);

  base::Bytes out;
  ASSERT_TRUE(ss2022_udp_identity_headers(m, ids, user_key, std::span(header).first<16>(), out));
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(hexs(std::span(out).first(16)), expected[0]);
  EXPECT_EQ(hexs(std::span(out).subspan(16)), expected[1]);

  // Works on a copy because encryption happens in place, while the identity headers above and the
  // final comparison need the plain header.
  auto block = header;
  ASSERT_TRUE(ss2022_encrypt_separate_header(ids[0], std::span(block).first<16>()));
  EXPECT_EQ(hexs(block), expected[2]);
  ASSERT_TRUE(ss2022_decrypt_separate_header(ids[0], std::span(block).first<16>()));
  EXPECT_EQ(block, header);
}

TEST(IdentityHeaders, RefusedWhereTheMethodHasNoneOrAKeyIsOfTheWrongSize) {
  base::Bytes out;
  std::vector<base::Bytes> none;
  // An empty list writes nothing, for any method.
  EXPECT_TRUE(ss2022_make_identity_header(M::Blake3Chacha20Poly13052022, none, pattern_bytes(32), pattern_bytes(32),
                                          out));
  EXPECT_TRUE(out.empty());
  std::vector<base::Bytes> one32 = {pattern_bytes(32)};
  EXPECT_FALSE(ss2022_make_identity_header(M::Blake3Chacha20Poly13052022, one32, pattern_bytes(32),
                                           pattern_bytes(32), out));
  // The first key has the right length and the second does not. The error text counts from 1, so
  // index 1 is reported as key 2.
  std::vector<base::Bytes> wrong = {pattern_bytes(32), pattern_bytes(16)};
  auto r = ss2022_make_identity_header(M::Blake3Aes256Gcm2022, wrong, pattern_bytes(32), pattern_bytes(32), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "2022-blake3-aes-256-gcm identity key 2 has 16 bytes, expected 32");
  std::array<std::uint8_t, 16> header{};
  EXPECT_FALSE(ss2022_udp_identity_headers(M::Blake3Aes128Gcm2022, one32, pattern_bytes(16), header, out));
  // Still empty after three refused calls, including the one whose first key was valid: a failure
  // must leave no partial headers in the caller's buffer.
  EXPECT_TRUE(out.empty());
  // AES takes keys of 16, 24 or 32 bytes, so 20 must be refused.
  EXPECT_FALSE(ss2022_encrypt_separate_header(pattern_bytes(20), header));
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowsocks
