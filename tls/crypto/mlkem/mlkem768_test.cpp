// ML-KEM-768 against a plain transcription of FIPS 203 written here (bit
// arrays, the standard's loops, % q everywhere), against schoolbook
// multiplication in Z_q[X]/(X^256+1), and its own round trip and implicit
// rejection.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tls/crypto/mlkem/mlkem768.h"

namespace zelmio::tls::mlkem {
namespace {

// ---- the reference --------------------------------------------------------------
namespace ref {

// du and dv are the bits kept per ciphertext coefficient: three polynomials at 10 bits take 960
// bytes and one at 4 bits takes 128, which makes the 1088-byte ciphertext.
constexpr int q = 3329, n = 256, k = 3, eta1 = 2, eta2 = 2, du = 10, dv = 4;
using P = std::vector<long long>;
using Bytes = std::vector<std::uint8_t>;

// Hashes the input with a digest chosen by name. For SHAKE, out_len sets how much is squeezed out.
// For a fixed digest libcrypto writes its own full size, so out_len must match it: 32 for
// SHA3-256, 64 for SHA3-512.
Bytes md(const char* name, const Bytes& in, std::size_t out_len) {
  const EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, m, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  Bytes out(out_len);
  if (EVP_MD_get_flags(m) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, out.data(), out_len);
  } else {
    EVP_DigestFinal_ex(c, out.data(), nullptr);
  }
  EVP_MD_CTX_free(c);
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// C++ remainders take the sign of the dividend, so q is added before the second reduction: -1
// gives 3328, and every result lies in [0, q).
long long mod(long long x) { return ((x % q) + q) % q; }
// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96. This is the order in which the
// NTT consumes its powers of 17.
int br7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}
long long zpow(long long e) {
  long long r = 1;
  for (long long i = 0; i < e; ++i) r = r * 17 % q;
  return r;
}
// Bits come out least significant first within each byte: 0x06 gives 0, 1, 1, 0, 0, 0, 0, 0.
// bits_to_bytes relies on the same order to undo this.
std::vector<int> bytes_to_bits(const Bytes& b) {
  std::vector<int> bits(b.size() * 8);
  for (std::size_t i = 0; i < b.size(); ++i)
    for (int j = 0; j < 8; ++j) bits[8 * i + j] = (b[i] >> j) & 1;
  return bits;
}
Bytes bits_to_bytes(const std::vector<int>& bits) {
  Bytes b(bits.size() / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) b[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
  return b;
}
// Packs 256 coefficients of d bits each into 32 * d bytes, low bit first. Coefficients must
// already be below 2^d, because higher bits are dropped.
Bytes byte_encode(const P& f, int d) {
  std::vector<int> bits(n * d);
  for (int i = 0; i < n; ++i) {
    long long a = f[i];
    for (int j = 0; j < d; ++j) {
      bits[i * d + j] = static_cast<int>(a % 2);
      a = (a - bits[i * d + j]) / 2;
    }
  }
  return bits_to_bytes(bits);
}
P byte_decode(const Bytes& b, int d) {
  auto bits = bytes_to_bits(b);
  // At 12 bits a field can hold values from q to 4095, and these are folded back below q: 4095
  // decodes to 766. Shorter widths cannot overflow their modulus of 2^d.
  long long m = d < 12 ? (1LL << d) : q;
  P f(n);
  for (int i = 0; i < n; ++i) {
    long long v = 0;
    for (int j = 0; j < d; ++j) v += static_cast<long long>(bits[i * d + j]) << j;
    f[i] = v % m;
  }
  return f;
}
long long compress(long long x, int d) {
  // round(2^d / q * x) mod 2^d, with exact rational rounding
  long long num = (x << d), r = (2 * num + q) / (2 * q);
  return r % (1LL << d);
}
// Rounds y * q / 2^d to nearest, halves upward. With d = 1, a bit of 1 becomes (6658 + 2) / 4 =
// 1665, about half of q, and 0 stays 0.
long long decompress(long long y, int d) { return (2 * y * q + (1LL << d)) / (1LL << (d + 1)); }
// Rejection sampling keeps the 12-bit candidates below q, so the coefficients are uniform. The
// 1344 bytes squeezed here hold 896 candidates; about 81% (3329 of 4096) pass, so 256 coefficients
// take roughly 315 of them.
P sample_ntt(const Bytes& seed) {
  Bytes s = md("SHAKE128", seed, 168 * 8);
  P a;
  std::size_t p = 0;
  while (a.size() < 256) {
    long long d1 = s[p] + 256 * (s[p + 1] % 16), d2 = s[p + 1] / 16 + 16 * s[p + 2];
    if (d1 < q) a.push_back(d1);
    // The second candidate of a triple needs the size check, since the first may just have
    // supplied coefficient 256.
    if (d2 < q && a.size() < 256) a.push_back(d2);
    p += 3;
  }
  return a;
}
// Each coefficient is the difference of two sums of eta bits, so it lies between -eta and eta and
// negatives are stored near q. With eta = 2, bits 0, 0, 1, 0 give 0 - 1, stored as 3328. The input
// must be 64 * eta bytes, as prf returns.
P cbd(const Bytes& b, int eta) {
  auto bits = bytes_to_bits(b);
  P f(n);
  for (int i = 0; i < n; ++i) {
    long long x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bits[2 * i * eta + j];
      y += bits[2 * i * eta + eta + j];
    }
    f[i] = mod(x - y);
  }
  return f;
}
Bytes prf(int eta, const Bytes& s, std::uint8_t b) { return md("SHAKE256", cat(s, {b}), 64 * eta); }
P ntt(P f) {
  int i = 1;
  // Stopping at length 2 leaves 128 pairs, not 256 single values, because Z_q has no 512th root of
  // unity. The index i runs from 1 to 127, one power of 17 for each block.
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      long long z = zpow(br7(i++));
      for (int j = start; j < start + len; ++j) {
        long long t = mod(z * f[j + len]);
        f[j + len] = mod(f[j] - t);
        f[j] = mod(f[j] + t);
      }
    }
  return f;
}
// Undoes ntt layer by layer in the opposite order, taking the same powers of 17 from index 127
// down to 1. Using f[j + len] - t, not t - f[j + len], supplies the sign that lets these powers
// stand in for the inverses.
P intt(P f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      long long z = zpow(br7(i--));
      for (int j = start; j < start + len; ++j) {
        long long t = f[j];
        f[j] = mod(t + f[j + len]);
        f[j + len] = mod(z * (f[j + len] - t));
      }
    }
  // Each of the seven layers doubles the values, so the result is scaled by the inverse of 128:
  // 128 * 3303 = 422784 = 127 * 3329 + 1.
  for (auto& x : f) x = mod(x * 3303);
  return f;
}
// Multiplies each pair as a linear polynomial modulo X^2 - gamma, so a product in the NTT domain
// is not coefficient by coefficient. For i = 0 gamma is 17; for i = 1 it is 17^129, which is -17
// or 3312.
P mul_ntt(const P& f, const P& g) {
  P h(n);
  for (int i = 0; i < 128; ++i) {
    long long gamma = zpow(2 * br7(i) + 1);
    h[2 * i] = mod(f[2 * i] * g[2 * i] + mod(f[2 * i + 1] * g[2 * i + 1]) * gamma);
    h[2 * i + 1] = mod(f[2 * i] * g[2 * i + 1] + f[2 * i + 1] * g[2 * i]);
  }
  return h;
}
P add(P a, const P& b) {
  for (int i = 0; i < n; ++i) a[i] = mod(a[i] + b[i]);
  return a;
}
using Mat = std::vector<std::vector<P>>;
Mat gen_a(const Bytes& rho) {
  Mat a(k, std::vector<P>(k));
  // The column index goes into the seed before the row index. Swapping them would yield the
  // transposed matrix and different keys.
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) a[i][j] = sample_ntt(cat(rho, {static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i)}));
  return a;
}
std::pair<Bytes, Bytes> pke_keygen(const Bytes& d) {
  // The parameter k is hashed after d as a single byte, 3, so the same seed gives unrelated keys
  // under another parameter set.
  Bytes g = md("SHA3-512", cat(d, {k}), 64);
  Bytes rho(g.begin(), g.begin() + 32), sigma(g.begin() + 32, g.end());
  Mat a = gen_a(rho);
  std::uint8_t N = 0;
  std::vector<P> s(k), e(k);
  // The counter N runs on through both loops, so s uses 0 to 2 and e uses 3 to 5. Each polynomial
  // thereby gets its own PRF output from one sigma.
  for (auto& x : s) x = ntt(cbd(prf(eta1, sigma, N++), eta1));
  for (auto& x : e) x = ntt(cbd(prf(eta1, sigma, N++), eta1));
  Bytes ek, dk;
  for (int i = 0; i < k; ++i) {
    P t = e[i];
    for (int j = 0; j < k; ++j) t = add(t, mul_ntt(a[i][j], s[j]));
    ek = cat(ek, byte_encode(t, 12));
    dk = cat(dk, byte_encode(s[i], 12));
  }
  return {cat(ek, rho), dk};
}
Bytes pke_encrypt(const Bytes& ek, const Bytes& m, const Bytes& r) {
  std::vector<P> t(k);
  for (int i = 0; i < k; ++i) t[i] = byte_decode(Bytes(ek.begin() + 384 * i, ek.begin() + 384 * (i + 1)), 12);
  Mat a = gen_a(Bytes(ek.begin() + 384 * k, ek.end()));
  std::uint8_t N = 0;
  std::vector<P> y(k), e1(k);
  for (auto& x : y) x = ntt(cbd(prf(eta1, r, N++), eta1));
  for (auto& x : e1) x = cbd(prf(eta2, r, N++), eta2);
  P e2 = cbd(prf(eta2, r, N++), eta2);
  Bytes c;
  for (int i = 0; i < k; ++i) {
    P u(n, 0);
    // Encryption reads a[j][i], the transpose of the a[i][j] that key generation uses. Decryption
    // depends on this, because the large terms in v and in s times u then cancel.
    for (int j = 0; j < k; ++j) u = add(u, mul_ntt(a[j][i], y[j]));
    // The errors e1 and e2 are never transformed, so they can be added only after intt has brought
    // the sum back to ordinary coefficients.
    u = add(intt(u), e1[i]);
    for (auto& x : u) x = compress(x, du);
    c = cat(c, byte_encode(u, du));
  }
  P mu = byte_decode(m, 1);
  for (auto& x : mu) x = decompress(x, 1);
  P v(n, 0);
  for (int j = 0; j < k; ++j) v = add(v, mul_ntt(t[j], y[j]));
  v = add(add(intt(v), e2), mu);
  for (auto& x : v) x = compress(x, dv);
  return cat(c, byte_encode(v, dv));
}
Bytes pke_decrypt(const Bytes& dk, const Bytes& c) {
  P w(n, 0);
  for (int i = 0; i < k; ++i) {
    P u = byte_decode(Bytes(c.begin() + 320 * i, c.begin() + 320 * (i + 1)), du);
    for (auto& x : u) x = decompress(x, du);
    P s = byte_decode(Bytes(dk.begin() + 384 * i, dk.begin() + 384 * (i + 1)), 12);
    w = add(w, mul_ntt(s, ntt(u)));
  }
  P v = byte_decode(Bytes(c.begin() + 960, c.end()), dv);
  for (auto& x : v) x = decompress(x, dv);
  P iw = intt(w);
  P m(n);
  // What remains after the subtraction is the message bit times 1665 plus small noise. Compressing
  // to one bit reads 833 to 2496 as 1 and everything else as 0.
  for (int i = 0; i < n; ++i) m[i] = compress(mod(v[i] - iw[i]), 1);
  return byte_encode(m, 1);
}
std::pair<Bytes, Bytes> keygen(const Bytes& d, const Bytes& z) {
  auto [ek, dk_pke] = pke_keygen(d);
  // The key is laid out as 1152 bytes of secret vector, the 1184-byte public key, its 32-byte hash
  // and the 32-byte z, 2400 in all. decaps slices at these same offsets.
  return {ek, cat(cat(cat(dk_pke, ek), md("SHA3-256", ek, 32)), z)};
}
std::pair<Bytes, Bytes> encaps(const Bytes& ek, const Bytes& m) {
  Bytes g = md("SHA3-512", cat(m, md("SHA3-256", ek, 32)), 64);
  return {Bytes(g.begin(), g.begin() + 32), pke_encrypt(ek, m, Bytes(g.begin() + 32, g.end()))};
}
// Recovers m, derives the candidate secret and the encryption randomness from it and the stored
// hash, then encrypts again. Only an identical ciphertext releases the candidate; otherwise the
// secret derived from z is returned.
Bytes decaps(const Bytes& dk, const Bytes& c) {
  Bytes dk_pke(dk.begin(), dk.begin() + 1152), ek(dk.begin() + 1152, dk.begin() + 2336),
      h(dk.begin() + 2336, dk.begin() + 2368), z(dk.begin() + 2368, dk.end());
  Bytes m = pke_decrypt(dk_pke, c);
  Bytes g = md("SHA3-512", cat(m, h), 64);
  Bytes kbar = md("SHAKE256", cat(z, c), 32);
  Bytes c2 = pke_encrypt(ek, m, Bytes(g.begin() + 32, g.end()));
  return c2 == c ? Bytes(g.begin(), g.begin() + 32) : kbar;
}

}  // namespace ref

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t len) {
  std::vector<std::uint8_t> b(len);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(MlKem768, AgreesWithTheStandardsPlainAlgorithms) {
  // A fixed seed makes each run draw the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20240813);
  for (int round = 0; round < 4; ++round) {
    auto d = random_bytes(rng, 32), z = random_bytes(rng, 32), m = random_bytes(rng, 32);
    auto [ref_ek, ref_dk] = ref::keygen(d, z);
    auto kp = keygen_internal(std::span<const std::uint8_t, 32>(d.data(), 32), std::span<const std::uint8_t, 32>(z.data(), 32));
    ASSERT_EQ(ref_ek, std::vector<std::uint8_t>(kp.ek.begin(), kp.ek.end()));
    ASSERT_EQ(ref_dk, std::vector<std::uint8_t>(kp.dk.bytes.begin(), kp.dk.bytes.end()));
    auto [ref_k, ref_c] = ref::encaps(ref_ek, m);
    auto enc = encaps_internal(kp.ek, std::span<const std::uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc);
    ASSERT_EQ(ref_c, std::vector<std::uint8_t>(enc->ciphertext.begin(), enc->ciphertext.end()));
    ASSERT_EQ(ref_k, std::vector<std::uint8_t>(enc->secret.begin(), enc->secret.end()));
    auto secret = decaps(kp.dk, enc->ciphertext);
    EXPECT_EQ(secret, enc->secret);
    // Implicit rejection: a changed ciphertext gives J(z || c'), as the
    // reference computes it, never an error.
    auto forged = enc->ciphertext;
    // The four rounds change bytes 0, 100, 200 and 300, all within the 320 bytes of the first u
    // polynomial.
    forged[round * 100] ^= 0x10;
    auto rejected = decaps(kp.dk, forged);
    auto ref_rejected = ref::decaps(ref_dk, std::vector<std::uint8_t>(forged.begin(), forged.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(rejected.begin(), rejected.end()), ref_rejected);
    EXPECT_NE(rejected, enc->secret);
  }
}

TEST(MlKem768, NttMultiplicationIsRingMultiplication) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    Poly f{}, g{};
    for (auto& c : f) c = static_cast<std::int16_t>(rng() % kQ);
    for (auto& c : g) c = static_cast<std::int16_t>(rng() % kQ);
    // Products are summed unreduced: 256 * 3328^2 is about 2.8 billion, too large for 32 bits but
    // well within long long.
    std::vector<long long> school(256, 0);
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j) {
        long long p = static_cast<long long>(f[i]) * g[j];
        if (i + j < 256) school[i + j] += p;
        else school[i + j - 256] -= p;  // X^256 = -1
      }
    Poly h = ring_multiply(f, g);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(h[i], ((school[i] % kQ) + kQ) % kQ) << i;
    ref::P fr(f.begin(), f.end());
    auto nf = ntt(f);
    // Comparing the transform itself also pins the order and the [0, q) range of its output, which
    // a correct product alone would not show.
    EXPECT_EQ(std::vector<long long>(nf.begin(), nf.end()), ref::ntt(fr));
  }
}

TEST(MlKem768, EncapsulationKeyCheck) {
  std::array<std::uint8_t, 32> d{}, z{}, m{};
  auto kp = keygen_internal(d, z);
  EXPECT_TRUE(encapsulation_key_valid(kp.ek));
  auto bad = kp.ek;
  bad[0] = 0xff;
  bad[1] |= 0x0f;  // first coefficient 4095 >= q
  EXPECT_FALSE(encapsulation_key_valid(bad));
  EXPECT_FALSE(encaps_internal(bad, m));
  // One byte short of the required 1184, to exercise the length check on a key whose coefficients
  // are otherwise good.
  EXPECT_FALSE(encapsulation_key_valid(base::ByteView(kp.ek).first(1183)));
}


// ---- known answers from an independent implementation ----------------------------

std::map<std::string, std::string> next_vector(std::istream& in) {
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      if (!fields.empty()) break;
      continue;
    }
    auto eq = line.find(" = ");
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return fields;
}

std::string hex(base::ByteView b) { return base::hex_encode(b); }
// The vectors store the long values, both keys and the ciphertext, as SHA-256 digests, and only
// the 32-byte secrets in full.
std::string sha256_hex(base::ByteView b) {
  std::uint8_t digest[32];
  EVP_Digest(b.data(), b.size(), digest, nullptr, EVP_sha256(), nullptr);
  return hex(digest);
}

TEST(MlKem768, ReproducesTheKnownAnswersAndTheirImplicitRejection) {
  std::ifstream in(std::string(ZELMIO_SOURCE_DIR) + "/tests/data/tls/mlkem/mlkem768_kat.txt");
  ASSERT_TRUE(in);
  int vectors = 0;
  for (auto v = next_vector(in); !v.empty(); v = next_vector(in), ++vectors) {
    SCOPED_TRACE("count " + v["count"]);
    base::Bytes d = base::hex_decode(v["d"]).value_or(base::Bytes(32)), z = base::hex_decode(v["z"]).value_or(base::Bytes(32)),
                m = base::hex_decode(v["m"]).value_or(base::Bytes(32));
    KeyPair keys = keygen_internal(Seed32(d.data(), 32), Seed32(z.data(), 32));
    EXPECT_EQ(sha256_hex(keys.ek), v["ek_sha256"]);
    EXPECT_EQ(sha256_hex(keys.dk.bytes), v["dk_sha256"]);
    auto enc = encaps_internal(keys.ek, Seed32(m.data(), 32));
    ASSERT_TRUE(enc);
    EXPECT_EQ(sha256_hex(enc->ciphertext), v["ct_sha256"]);
    EXPECT_EQ(hex(enc->secret), v["ss"]);
    EXPECT_EQ(hex(decaps(keys.dk, enc->ciphertext)), v["ss"]);

    // A tampered ciphertext gives J(z || c'), never the real secret.
    Ciphertext tampered = enc->ciphertext;
    // tamper_at must be a decimal offset below 1088, since the array access does not check it.
    tampered[static_cast<std::size_t>(std::stoi(v["tamper_at"]))] ^= 1;
    auto rejected = decaps(keys.dk, tampered);
    EXPECT_EQ(hex(rejected), v["rejected"]);
    // Recomputes the rejection secret from z and the changed ciphertext, so the stored answer and
    // the formula are checked separately.
    EXPECT_EQ(hex(rejected), hex(ref::md("SHAKE256", ref::cat(z, ref::Bytes(tampered.begin(), tampered.end())), 32)));
    EXPECT_NE(hex(rejected), v["ss"]);
  }
  // The loop ends quietly at the end of the file, so the count is what exposes a truncated or
  // empty vector file.
  EXPECT_EQ(vectors, 12);
}

}  // namespace
}  // namespace zelmio::tls::mlkem
