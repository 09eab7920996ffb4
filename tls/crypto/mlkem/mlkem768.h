#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation
// with implicit rejection. Our own code, because this libcrypto lacks it;
// the hashes (SHA3-256, SHA3-512, SHAKE128, SHAKE256) come from libcrypto.
// Arithmetic is in Montgomery form with a butterfly NTT; the test tree holds
// a plain transcription of the standard that this is checked against.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace zelmio::tls::mlkem {

inline constexpr std::size_t kEncapsulationKeyLen = 1184;
inline constexpr std::size_t kDecapsulationKeyLen = 2400;
inline constexpr std::size_t kCiphertextLen = 1088;
inline constexpr std::size_t kSharedSecretLen = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeyLen>;
using Ciphertext = std::array<std::uint8_t, kCiphertextLen>;
using SharedSecret = std::array<std::uint8_t, kSharedSecretLen>;
using Seed32 = std::span<const std::uint8_t, 32>;

// The decapsulation key; wiped when released.
class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
  std::array<std::uint8_t, kDecapsulationKeyLen> bytes{};
};

struct KeyPair {
  EncapsulationKey ek{};
  DecapsulationKey dk;
};

struct Encapsulation {
  Ciphertext ciphertext{};
  SharedSecret secret{};
};

// ML-KEM.KeyGen_internal(d, z).
KeyPair keygen_internal(Seed32 d, Seed32 z);
// ML-KEM.Encaps_internal(ek, m); nothing when the key fails the modulus check.
std::optional<Encapsulation> encaps_internal(base::ByteView ek, Seed32 m);
// The key check of ML-KEM.Encaps: the right length and every coefficient
// below q.
bool encapsulation_key_valid(base::ByteView ek);
// ML-KEM.Decaps_internal(dk, c) for a ciphertext of exactly 1088 bytes: a
// ciphertext that does not re-encrypt to itself yields the implicit-rejection
// secret J(z || c) in place of an error.
SharedSecret decaps(const DecapsulationKey& dk, std::span<const std::uint8_t, kCiphertextLen> c);

// The ring arithmetic, exposed for the tests: polynomials of Z_q[X]/(X^256+1)
// with coefficients in [0, q).
using Poly = std::array<std::int16_t, 256>;
inline constexpr std::int16_t kQ = 3329;
// NTT as FIPS 203 defines it (output in [0, q)).
Poly ntt(const Poly& f);
// f * g in the ring, computed through the NTT.
Poly ring_multiply(const Poly& f, const Poly& g);

}  // namespace zelmio::tls::mlkem
