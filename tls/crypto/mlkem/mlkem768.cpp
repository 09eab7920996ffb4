/*
 * Implements ML-KEM-768 from the polynomial arithmetic up, taking only the SHA-3 and SHAKE hashes
 * from OpenSSL. Seeds are hashed and expanded into a public matrix and small noise polynomials,
 * which are multiplied in the NTT domain and then packed into keys or ciphertexts. Coefficients
 * travel as signed 16-bit values and are brought into 0 to q - 1 on encoding. basemul_acc leaves a
 * factor R^-1 that inv_ntt_in_place or a multiplication by kRSquared must cancel. Decapsulation
 * repeats the encryption to check a ciphertext, so pke_encrypt must depend on nothing but its
 * arguments. A hash failure aborts the process.
 */
#include "tls/crypto/mlkem/mlkem768.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/bytes.h"

namespace zelmio::tls::mlkem {

namespace {

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVecBytes = kK * kPolyBytes;
// Also the offset of v in the ciphertext: v adds 256 * 4 / 8 = 128 bytes, 1088 in total.
constexpr std::size_t kCtU = kK * kN * kDu / 8;  // 960

// ---- Montgomery arithmetic, R = 2^16 ---------------------------------------

constexpr std::int32_t kQInv = 62209;  // q^-1 mod 2^16

// a * R^-1 mod q, in (-q, q), for |a| < q * 2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  // t is chosen so that t * q has the same low 16 bits as a; the subtraction clears them and the
  // shift is exact. For a = 1, t is -3327 and the result is (1 + 3327 * 3329) >> 16 = 169, which
  // is R^-1 mod q.
  auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * kQInv));
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// The representative of a mod q in about (-q/2, q/2].
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  // v approximates 2^26 / q, so t is a / q rounded to nearest. For a = 3000, t is 1 and the result
  // is -329.
  auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// If one factor is in Montgomery form, its R cancels the R^-1 and the plain product comes out. One
// factor below q in magnitude is enough to meet the bound of montgomery_reduce.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) { return montgomery_reduce(std::int32_t{a} * b); }

constexpr std::int16_t canonical(std::int16_t a) {
  a = barrett_reduce(a);
  // a >> 15 is -1 for a negative value and 0 otherwise, so q is added without a branch: -329
  // becomes 3000.
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

constexpr std::int64_t pow_mod(std::int64_t base, std::int64_t e) {
  std::int64_t r = 1;
  base %= kQ;
  while (e > 0) {
    if (e & 1) r = r * base % kQ;
    base = base * base % kQ;
    e >>= 1;
  }
  return r;
}

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96. The tables follow this order so
// that the butterflies can read them one after another.
constexpr int bitrev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

constexpr std::int64_t kR = (std::int64_t{1} << 16) % kQ;

constexpr std::int16_t to_mont_centered(std::int64_t x) {
  std::int64_t v = x * kR % kQ;
  // Centring keeps the factors small: kZetas[0] is 2285 - 3329 = -1044.
  if (v > kQ / 2) v -= kQ;
  return static_cast<std::int16_t>(v);
}

// zeta^BitRev7(k) and zeta^(2 BitRev7(i) + 1), zeta = 17, in Montgomery form.
constexpr auto kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (int k = 0; k < 128; ++k) z[k] = to_mont_centered(pow_mod(17, bitrev7(k)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = to_mont_centered(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}();
// R^2 mod q (turns a * R^-1 into a * R... via fqmul) and R^2 / 128.
constexpr std::int16_t kRSquared = static_cast<std::int16_t>(kR * kR % kQ);
// q is prime, so 128^(q - 2) is the inverse of 128. The value is 1441; fqmul uses up one R and
// leaves the factor R / 128.
constexpr std::int16_t kInvNttScale = static_cast<std::int16_t>(kR * kR % kQ * pow_mod(128, kQ - 2) % kQ);

using PolyVec = std::array<Poly, kK>;

void ntt_in_place(Poly& r) {
  int k = 1;
  // Seven layers, stopping at length 2, leave 128 pairs rather than 256 single values. Each layer
  // adds less than q in magnitude, so inputs below q stay under 8q = 26632 and fit in 16 bits
  // until the final reduction.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// The inverse NTT, also multiplying by R: it undoes the R^-1 that basemul
// leaves in its products.
void inv_ntt_in_place(Poly& r) {
  // The zetas are read backwards from the forward table. The subtraction r[j + len] - t, reversed
  // from the forward transform, supplies the sign the inverse needs, so there is no second table.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = r[j];
        // Reduced in each layer, since sums that doubled seven times would overflow 16 bits.
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& c : r) c = fqmul(c, kInvNttScale);
}

// f o g in the NTT domain, times R^-1, accumulated into h.
void basemul_acc(Poly& h, const Poly& f, const Poly& g) {
  // Each pair is a product modulo X^2 - gamma: c0 = a0 * b0 + a1 * b1 * gamma and c1 = a0 * b1 +
  // a1 * b0. The caller must zero h before the first product of a sum.
  for (int i = 0; i < 128; ++i) {
    std::int16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    std::int16_t c0 = static_cast<std::int16_t>(fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0));
    std::int16_t c1 = static_cast<std::int16_t>(fqmul(a0, b1) + fqmul(a1, b0));
    h[2 * i] = barrett_reduce(static_cast<std::int16_t>(h[2 * i] + c0));
    h[2 * i + 1] = barrett_reduce(static_cast<std::int16_t>(h[2 * i + 1] + c1));
  }
}

// ---- hashes ------------------------------------------------------------------------

const EVP_MD* md(const char* name) {
  // The callers keep the result in a static, so each algorithm is fetched once and held for the
  // life of the process.
  const EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) std::abort();
  return m;
}
const EVP_MD* sha3_256() {
  static const EVP_MD* m = md("SHA3-256");
  return m;
}
const EVP_MD* sha3_512() {
  static const EVP_MD* m = md("SHA3-512");
  return m;
}
const EVP_MD* shake128() {
  static const EVP_MD* m = md("SHAKE128");
  return m;
}
const EVP_MD* shake256() {
  static const EVP_MD* m = md("SHAKE256");
  return m;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() {
    if (!ctx) std::abort();
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
};

// Hashes the parts as one concatenated message. With xof the output fills out exactly; otherwise
// the size of out is not consulted, so it must hold the whole digest, 32 or 64 bytes here.
void digest(const EVP_MD* m, std::initializer_list<base::ByteView> parts, std::span<std::uint8_t> out, bool xof) {
  MdCtx c;
  if (EVP_DigestInit_ex(c.ctx, m, nullptr) != 1) std::abort();
  for (auto p : parts) {
    if (EVP_DigestUpdate(c.ctx, p.data(), p.size()) != 1) std::abort();
  }
  int ok = xof ? EVP_DigestFinalXOF(c.ctx, out.data(), out.size()) : EVP_DigestFinal_ex(c.ctx, out.data(), nullptr);
  if (ok != 1) std::abort();
}

// ---- sampling ------------------------------------------------------------------------

// SampleNTT(rho || j || i): rejection sampling from SHAKE128. The stream is
// drawn in blocks; when rejections use it up, a longer prefix is drawn.
Poly sample_ntt(base::ByteView rho, std::uint8_t j, std::uint8_t i) {
  constexpr std::size_t kBlock = 168;
  std::uint8_t idx[2] = {j, i};
  Poly a{};
  // Three blocks are 504 bytes, or 336 candidates, of which about 273 fall below q, so one round
  // is usually enough. Each round hashes afresh and refills a from the start; a longer output
  // begins with the same bytes.
  for (std::size_t blocks = 3;; ++blocks) {
    std::array<std::uint8_t, kBlock * 8> stream{};
    if (blocks > 8) std::abort();  // about 2^-200 likely
    std::span<std::uint8_t> out(stream.data(), kBlock * blocks);
    digest(shake128(), {rho, base::ByteView(idx, 2)}, out, true);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= out.size() && n < kN; p += 3) {
      // Three bytes hold two 12-bit candidates: 0x34 0x12 0xab gives d1 = 0x234 = 564 and d2 =
      // 0xab1 = 2737, both kept. The second test of n stops a write past the last coefficient.
      int d1 = out[p] | ((out[p + 1] & 0x0f) << 8);
      int d2 = (out[p + 1] >> 4) | (out[p + 2] << 4);
      if (d1 < kQ) a[n++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<std::int16_t>(d2);
    }
    if (n == kN) return a;
  }
}

// SamplePolyCBD_2 over PRF_2(s, b) = SHAKE256(s || b, 128).
Poly sample_cbd2(base::ByteView s, std::uint8_t b) {
  std::array<std::uint8_t, 128> buf{};
  digest(shake256(), {s, base::ByteView(&b, 1)}, buf, true);
  Poly f{};
  for (int i = 0; i < 128; ++i) {
    std::uint8_t x = buf[i];
    for (int half = 0; half < 2; ++half) {
      std::uint8_t bits = static_cast<std::uint8_t>(x >> (4 * half));
      // Each nibble makes one coefficient from -2 to 2, its two low bits summed minus its two high
      // bits summed: 0111 gives 2 - 1 = 1.
      int a = (bits & 1) + ((bits >> 1) & 1);
      int c = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f[2 * i + half] = static_cast<std::int16_t>(a - c);
    }
  }
  base::secure_zero(buf.data(), buf.size());
  return f;
}

// ---- encodings ------------------------------------------------------------------------

void encode12(const Poly& f, std::uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    // Without canonical() a negative coefficient would put its sign bits into the neighbouring
    // field.
    auto a = static_cast<std::uint16_t>(canonical(f[2 * i]));
    auto b = static_cast<std::uint16_t>(canonical(f[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// Values may reach 4095; the key check refuses those above q - 1.
Poly decode12(const std::uint8_t* in) {
  Poly f{};
  for (int i = 0; i < kN / 2; ++i) {
    f[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    f[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
  return f;
}

// Compress_d and the d-bit little-endian packing, for d = 1, 4 and 10.
std::uint16_t compress(std::int16_t x, int d) {
  std::uint32_t v = static_cast<std::uint32_t>(canonical(x));
  // Adding q / 2 rounds to nearest and the mask wraps the top: for d = 10, 3328 rounds to 1024 and
  // becomes 0. For d = 1, values 833 to 2496 give 1 and the rest 0.
  return static_cast<std::uint16_t>((((v << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}
std::int16_t decompress(std::uint32_t y, int d) {
  return static_cast<std::int16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// 256 * d bits are a whole number of bytes, so nothing stays in acc at the end: 320 bytes for d =
// 10, 128 for d = 4.
void pack(const Poly& f, int d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= std::uint32_t{compress(f[i], d)} << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly unpack(const std::uint8_t* in, int d) {
  Poly f{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t p = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= std::uint32_t{in[p++]} << bits;
      bits += 8;
    }
    f[i] = decompress(acc & ((1u << d) - 1), d);
    acc >>= d;
    bits -= d;
  }
  return f;
}

// ---- K-PKE -----------------------------------------------------------------------------

struct Matrix {
  std::array<PolyVec, kK> a;  // a[i][j] = SampleNTT(rho || j || i)
};

Matrix expand_matrix(base::ByteView rho) {
  Matrix m;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) m.a[i][j] = sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
  }
  return m;
}

template <class T>
void wipe(T& value) {
  base::secure_zero(&value, sizeof value);
}

// K-PKE.Encrypt(ek, m, r) into c.
void pke_encrypt(const std::uint8_t* ek, Seed32 m, Seed32 r, std::uint8_t* c) {
  // Checks neither the length nor the range of ek; encaps_internal does so before calling.
  PolyVec t;
  for (int i = 0; i < kK; ++i) t[i] = decode12(ek + i * kPolyBytes);
  Matrix a = expand_matrix(base::ByteView(ek + kVecBytes, 32));
  std::uint8_t n = 0;
  PolyVec y, e1;
  // The counter n must differ for each polynomial, or two would be equal: y takes 0 to 2, e1 takes
  // 3 to 5 and e2 takes 6.
  for (auto& p : y) p = sample_cbd2(r, n++);
  for (auto& p : e1) p = sample_cbd2(r, n++);
  Poly e2 = sample_cbd2(r, n++);
  for (auto& p : y) ntt_in_place(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // The indices are swapped against keygen_internal because encryption uses the transposed
    // matrix; decryption cancels the terms only then.
    for (int j = 0; j < kK; ++j) basemul_acc(u, a.a[j][i], y[j]);
    inv_ntt_in_place(u);
    for (int k = 0; k < kN; ++k) u[k] = static_cast<std::int16_t>(u[k] + e1[i][k]);
    pack(u, kDu, c + i * (kN * kDu / 8));
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) basemul_acc(v, t[j], y[j]);
  inv_ntt_in_place(v);
  for (int k = 0; k < kN; ++k) {
    // A 1 bit becomes 1665, about half of q and so as far from 0 as possible, which lets
    // decryption round the noise away.
    std::int16_t mu = ((m[k / 8] >> (k % 8)) & 1) ? static_cast<std::int16_t>((kQ + 1) / 2) : std::int16_t{0};
    v[k] = barrett_reduce(static_cast<std::int16_t>(v[k] + e2[k] + mu));
  }
  pack(v, kDv, c + kCtU);
  wipe(y);
  wipe(e1);
  wipe(e2);
}

// K-PKE.Decrypt(dk, c) into m.
void pke_decrypt(const std::uint8_t* dk_pke, const std::uint8_t* c, std::uint8_t* m) {
  PolyVec u;
  for (int i = 0; i < kK; ++i) {
    u[i] = unpack(c + i * (kN * kDu / 8), kDu);
    ntt_in_place(u[i]);
  }
  Poly v = unpack(c + kCtU, kDv);
  Poly w{};
  for (int j = 0; j < kK; ++j) {
    Poly s = decode12(dk_pke + j * kPolyBytes);
    basemul_acc(w, s, u[j]);
    wipe(s);
  }
  inv_ntt_in_place(w);
  // Cleared first because the message bits are ORed in one at a time.
  std::memset(m, 0, 32);
  for (int k = 0; k < kN; ++k) {
    w[k] = static_cast<std::int16_t>(v[k] - w[k]);
    // What remains is the message bit times about q / 2, plus noise: 1700 gives 1, while 40 and
    // 3300 give 0.
    m[k / 8] = static_cast<std::uint8_t>(m[k / 8] | (compress(w[k], 1) << (k % 8)));
  }
  wipe(w);
}

bool equal_ct(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // Differences are collected over the full length with no early exit, so the time does not show
  // where the first one lies.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { base::secure_zero(bytes.data(), bytes.size()); }

KeyPair keygen_internal(Seed32 d, Seed32 z) {
  std::array<std::uint8_t, 64> g{};
  std::uint8_t k = kK;
  // The parameter byte 3 is hashed with d, so the same seed would give unrelated keys under
  // another rank.
  digest(sha3_512(), {d, base::ByteView(&k, 1)}, g, false);
  base::ByteView rho(g.data(), 32), sigma(g.data() + 32, 32);
  Matrix a = expand_matrix(rho);
  std::uint8_t n = 0;
  PolyVec s, e;
  for (auto& p : s) p = sample_cbd2(sigma, n++);
  for (auto& p : e) p = sample_cbd2(sigma, n++);
  for (auto& p : s) ntt_in_place(p);
  for (auto& p : e) ntt_in_place(p);
  KeyPair kp;
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kK; ++j) basemul_acc(t, a.a[i][j], s[j]);
    for (int c = 0; c < kN; ++c) {
      // The product carries R^-1 and e does not, so multiplying by R^2 through fqmul removes the
      // factor before the two are added.
      t[c] = barrett_reduce(static_cast<std::int16_t>(fqmul(t[c], kRSquared) + e[i][c]));
    }
    encode12(t, kp.ek.data() + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), kp.ek.begin() + kVecBytes);
  auto* dk = kp.dk.bytes.data();
  for (int i = 0; i < kK; ++i) encode12(s[i], dk + i * kPolyBytes);
  // The encapsulation key must be complete, seed included, before it is copied and hashed. The
  // private key is laid out as s (1152 bytes), encapsulation key (1184), its hash (32) and z (32),
  // 2400 in all, and decaps() relies on these offsets.
  std::copy(kp.ek.begin(), kp.ek.end(), dk + kVecBytes);
  digest(sha3_256(), {kp.ek}, std::span<std::uint8_t>(dk + kVecBytes + kEncapsulationKeyLen, 32), false);
  std::copy(z.begin(), z.end(), dk + kVecBytes + kEncapsulationKeyLen + 32);
  wipe(s);
  wipe(e);
  base::secure_zero(g.data(), g.size());
  return kp;
}

bool encapsulation_key_valid(base::ByteView ek) {
  if (ek.size() != kEncapsulationKeyLen) return false;
  for (int i = 0; i < kK; ++i) {
    Poly t = decode12(ek.data() + i * kPolyBytes);
    for (auto c : t) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

std::optional<Encapsulation> encaps_internal(base::ByteView ek, Seed32 m) {
  if (!encapsulation_key_valid(ek)) return std::nullopt;
  std::array<std::uint8_t, 32> h{};
  digest(sha3_256(), {ek}, h, false);
  std::array<std::uint8_t, 64> g{};
  // Hashing in the key's digest ties the secret to this key. The first 32 bytes become the secret,
  // the other 32 the encryption randomness.
  digest(sha3_512(), {m, h}, g, false);
  Encapsulation out;
  std::copy(g.begin(), g.begin() + 32, out.secret.begin());
  pke_encrypt(ek.data(), m, std::span<const std::uint8_t, 32>(g.data() + 32, 32), out.ciphertext.data());
  base::secure_zero(g.data(), g.size());
  return out;
}

SharedSecret decaps(const DecapsulationKey& dk, std::span<const std::uint8_t, kCiphertextLen> c) {
  const std::uint8_t* dk_pke = dk.bytes.data();
  const std::uint8_t* ek = dk_pke + kVecBytes;
  const std::uint8_t* h = ek + kEncapsulationKeyLen;
  const std::uint8_t* z = h + 32;
  std::array<std::uint8_t, 32> m{};
  pke_decrypt(dk_pke, c.data(), m.data());
  std::array<std::uint8_t, 64> g{};
  digest(sha3_512(), {m, base::ByteView(h, 32)}, g, false);
  SharedSecret rejected{};
  // Computed for good ciphertexts too, so the work done does not reveal whether the check passed.
  // It depends on z and the ciphertext, so the same bad input gets the same answer each time.
  digest(shake256(), {base::ByteView(z, 32), c}, rejected, true);
  Ciphertext again{};
  pke_encrypt(ek, m, std::span<const std::uint8_t, 32>(g.data() + 32, 32), again.data());
  // Chosen without a branch on the comparison's outcome.
  auto mask = static_cast<std::uint8_t>(-static_cast<int>(equal_ct(again.data(), c.data(), kCiphertextLen)));
  SharedSecret out{};
  // mask is 0xff when the ciphertexts match, which selects g, and 0 otherwise, which selects
  // rejected.
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>((g[i] & mask) | (rejected[i] & static_cast<std::uint8_t>(~mask)));
  }
  base::secure_zero(g.data(), g.size());
  base::secure_zero(m.data(), m.size());
  base::secure_zero(rejected.data(), rejected.size());
  return out;
}

Poly ntt(const Poly& f) {
  Poly r = f;
  ntt_in_place(r);
  for (auto& c : r) c = canonical(c);
  return r;
}

// The R^-1 from basemul_acc and the R from inv_ntt_in_place cancel, so the result is the plain
// product with coefficients from 0 to q - 1.
Poly ring_multiply(const Poly& f, const Poly& g) {
  Poly a = f, b = g, h{};
  ntt_in_place(a);
  ntt_in_place(b);
  basemul_acc(h, a, b);
  inv_ntt_in_place(h);
  for (auto& c : h) c = canonical(c);
  return h;
}

}  // namespace zelmio::tls::mlkem
