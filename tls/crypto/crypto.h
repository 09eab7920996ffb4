#pragma once
// The interfaces through which the TLS client reaches every cryptographic
// primitive. The client performs no cryptography itself: a CryptoProvider
// supplies cipher suites (with their record protection, hash, HKDF and
// TLS 1.2 PRF), key-exchange groups, signature checks, randomness and
// private-key loading. Two providers implement them over libcrypto's EVP
// interface (crypto/default and crypto/backend); crypto/evp holds what they
// share.
//
// Objects reached through these interfaces are immutable once made, except
// record protection objects (owned by one connection's record layer) and
// started key exchanges (owned by one handshake, used once).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "tls/crypto/secrets.h"
#include "tls/enums.h"
#include "tls/error/error.h"
#include "tls/msgs/record.h"

namespace zelmio::tls {

template <class T>
using TlsResult = std::expected<T, TlsError>;
using TlsVoid = std::expected<void, TlsError>;

inline std::unexpected<TlsError> tls_fail(TlsError error) { return std::unexpected(std::move(error)); }

// ---- hashes -------------------------------------------------------------

enum class HashAlgorithm : std::uint8_t { Sha256, Sha384, Sha512 };

std::size_t hash_output_len(HashAlgorithm hash);
// The code of the RFC 5246 HashAlgorithm registry (4, 5, 6).
std::uint8_t hash_registry_code(HashAlgorithm hash);
HashBlock hash_once(HashAlgorithm hash, base::ByteView data);
// The digest of no input (built in for SHA-256 and SHA-384).
HashBlock hash_of_empty(HashAlgorithm hash);

// An incremental hash whose running state can be read without ending it.
class HashContext {
 public:
  explicit HashContext(HashAlgorithm hash);
  HashContext(const HashContext& other);
  HashContext& operator=(const HashContext&) = delete;
  ~HashContext();
  HashAlgorithm algorithm() const { return hash_; }
  void update(base::ByteView data);
  // The digest of everything so far; the context goes on.
  HashBlock current() const;

 private:
  HashAlgorithm hash_;
  struct State;
  std::unique_ptr<State> state_;
};

// ---- record protection ----------------------------------------------------

struct PlainFragment {
  ContentType type{};
  ProtocolVersion version{};
  PlaintextChunks payload;
};

class RecordEncrypter {
 public:
  virtual ~RecordEncrypter() = default;
  // Fails only with EncryptError.
  [[nodiscard]] virtual TlsResult<OutboundRecord> encrypt_record(const PlainFragment& fragment, std::uint64_t seq) = 0;
  virtual std::size_t encrypted_length(std::size_t plaintext_len) const = 0;
};

class RecordDecrypter {
 public:
  virtual ~RecordDecrypter() = default;
  // Opens the payload in place. On any failure no plaintext is left in the
  // payload: a record whose tag does not verify has it overwritten with zeros.
  [[nodiscard]] virtual TlsResult<PlainMessage> decrypt_record(InboundRecord record, std::uint64_t seq) = 0;
};

// What refuses to protect or open anything: a new connection's record layer
// holds these until keys exist.
std::unique_ptr<RecordEncrypter> refusing_encrypter();
std::unique_ptr<RecordDecrypter> refusing_decrypter();

// Traffic keys handed out for secret extraction.
struct TrafficKeys {
  enum class Cipher : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
  Cipher cipher{};
  AeadKey key;
  Iv iv;
};

class Tls13Aead {
 public:
  virtual ~Tls13Aead() = default;
  // The key must be of key_len() bytes (else the program stops); it is wiped
  // once the library holds it.
  virtual std::unique_ptr<RecordEncrypter> aead_encrypter(AeadKey& key, const Iv& iv) const = 0;
  virtual std::unique_ptr<RecordDecrypter> aead_decrypter(AeadKey& key, const Iv& iv) const = 0;
  virtual std::size_t key_len() const = 0;
  virtual TrafficKeys extract_keys(const AeadKey& key, const Iv& iv) const = 0;
  virtual bool fips() const = 0;
};

struct KeyBlockLayout {
  std::size_t key_len = 0;
  std::size_t fixed_iv_len = 0;
  std::size_t explicit_nonce_len = 0;
  std::size_t key_block_len() const { return 2 * (key_len + fixed_iv_len) + explicit_nonce_len; }
  bool operator==(const KeyBlockLayout&) const = default;
};

class Tls12Aead {
 public:
  virtual ~Tls12Aead() = default;
  // Lengths other than the layout's are a programming error and stop the
  // program. The key is wiped once the library holds it.
  virtual std::unique_ptr<RecordEncrypter> tls12_encrypter(AeadKey& key, base::ByteView fixed_iv,
                                                           base::ByteView explicit_nonce) const = 0;
  virtual std::unique_ptr<RecordDecrypter> tls12_decrypter(AeadKey& key, base::ByteView fixed_iv) const = 0;
  virtual KeyBlockLayout key_block_layout() const = 0;
  virtual TrafficKeys tls12_extract_keys(const AeadKey& key, base::ByteView fixed_iv,
                                         base::ByteView explicit_nonce) const = 0;
  virtual bool fips() const = 0;
};

// ---- HMAC, HKDF and the TLS 1.2 PRF ----------------------------------------

struct OutputLengthError {
  bool operator==(const OutputLengthError&) const = default;
};

class HmacKey {
 public:
  virtual ~HmacKey() = default;
  // The tag over the parts joined in order.
  virtual HashBlock hmac_sign(std::span<const base::ByteView> parts) const = 0;
  virtual HashBlock hmac_sign_concat(base::ByteView first, std::span<const base::ByteView> middle,
                                     base::ByteView last) const = 0;
  virtual std::size_t hmac_tag_length() const = 0;
};

class HmacAlgorithm {
 public:
  virtual ~HmacAlgorithm() = default;
  virtual std::unique_ptr<HmacKey> hmac_key(base::ByteView key) const = 0;
  virtual std::size_t hash_output_len() const = 0;
  virtual HashAlgorithm hash() const = 0;
  virtual bool fips() const = 0;
};

class PrkExpander {
 public:
  virtual ~PrkExpander() = default;
  // HKDF-Expand with the info pieces joined in order; more than 255 hash
  // lengths is refused.
  [[nodiscard]] virtual std::expected<void, OutputLengthError> expand_into(std::span<const base::ByteView> info,
                                                             std::span<std::uint8_t> out) const = 0;
  virtual HashBlock expand_block(std::span<const base::ByteView> info) const = 0;
  virtual std::size_t expander_hash_length() const = 0;
};

class ActiveKeyExchange;

class HkdfAlgorithm {
 public:
  virtual ~HkdfAlgorithm() = default;
  // An absent salt is hash-length zero bytes.
  virtual std::unique_ptr<PrkExpander> hkdf_extract_zero(std::optional<base::ByteView> salt) const = 0;
  virtual std::unique_ptr<PrkExpander> hkdf_extract_secret(std::optional<base::ByteView> salt,
                                                           base::ByteView secret) const = 0;
  // Completes the exchange for TLS 1.3 and extracts from its secret, which is
  // wiped; the exchange's error comes back unchanged.
  [[nodiscard]] virtual TlsResult<std::unique_ptr<PrkExpander>> hkdf_extract_kx(std::optional<base::ByteView> salt,
                                                                  std::unique_ptr<ActiveKeyExchange> kx,
                                                                  base::ByteView peer_public_key) const = 0;
  virtual std::unique_ptr<PrkExpander> hkdf_from_okm(const HashBlock& okm) const = 0;
  virtual HashBlock hkdf_hmac_sign(const HashBlock& key, base::ByteView message) const = 0;
  virtual HashAlgorithm hash() const = 0;
  virtual bool fips() const = 0;
};

class Tls12Prf {
 public:
  virtual ~Tls12Prf() = default;
  // The master secret from a key exchange finished for TLS 1.2; the shared
  // secret is wiped. A failed exchange writes nothing.
  [[nodiscard]] virtual TlsVoid prf_for_key_exchange(std::span<std::uint8_t, 48> out, std::unique_ptr<ActiveKeyExchange> kx,
                                       base::ByteView peer_public_key, base::ByteView label,
                                       base::ByteView seed) const = 0;
  virtual void prf_for_secret(std::span<std::uint8_t> out, base::ByteView secret, base::ByteView label,
                              base::ByteView seed) const = 0;
  virtual bool fips() const = 0;
};

// ---- randomness ------------------------------------------------------------

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual bool fill_random(std::span<std::uint8_t> out) const = 0;
  virtual bool fips() const = 0;
};

// ---- key exchange ------------------------------------------------------------

// A started exchange: our ephemeral key pair, used once. Exactly one of the
// complete operations consumes it; the caller drops it afterwards.
class ActiveKeyExchange {
 public:
  virtual ~ActiveKeyExchange() = default;
  [[nodiscard]] virtual TlsResult<KxSecret> complete(base::ByteView peer_public_key) = 0;
  // complete(); for TLS 1.2 with a finite-field group the secret loses its
  // leading zero bytes.
  [[nodiscard]] virtual TlsResult<KxSecret> complete_for_tls_version(base::ByteView peer_public_key, ProtocolVersion version);
  // A hybrid's classical half offered as a key share of its own.
  virtual std::optional<std::pair<NamedGroup, base::ByteView>> hybrid_component() const { return std::nullopt; }
  // Only where hybrid_component() gives a component; elsewhere a programming
  // error that stops the program.
  [[nodiscard]] virtual TlsResult<KxSecret> complete_hybrid_component(base::ByteView peer_public_key);
  // The share we send.
  virtual base::ByteView public_key() const = 0;
  virtual bool is_finite_field() const { return false; }
  virtual NamedGroup group() const = 0;
};

// A group and our share and secret, from the responder's one-step operation.
struct CompletedKeyExchange {
  NamedGroup group{};
  base::Bytes public_key;
  KxSecret secret;
};

// The prime and generator of a finite-field group, big-endian without
// leading zero bytes.
struct FiniteFieldParams {
  base::Bytes p;
  base::Bytes g;
};

class SupportedKxGroup {
 public:
  virtual ~SupportedKxGroup() = default;
  virtual std::string debug_text() const = 0;
  [[nodiscard]] virtual TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const = 0;
  [[nodiscard]] virtual TlsResult<CompletedKeyExchange> start_and_complete(base::ByteView peer_public_key) const;
  virtual bool is_finite_field() const { return false; }
  // Only finite-field groups have them.
  virtual std::optional<FiniteFieldParams> finite_field_params() const { return std::nullopt; }
  virtual NamedGroup name() const = 0;
  virtual bool fips() const = 0;
  virtual bool usable_for_version(ProtocolVersion version) const = 0;
};

// FFDHE2048..FFDHE8192 and unknown codes 0x0100..0x01ff.
bool is_finite_field_group(NamedGroup group);
KeyExchangeAlgorithm key_exchange_kind(NamedGroup group);

// ---- signatures --------------------------------------------------------------

class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string debug_text() const = 0;
  [[nodiscard]] virtual TlsResult<base::Bytes> sign(base::ByteView message) const = 0;
  virtual SignatureScheme scheme() const = 0;
};

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual std::string debug_text() const = 0;
  // A signer for one of the offered schemes, or null.
  virtual std::shared_ptr<Signer> choose_scheme(std::span<const SignatureScheme> offered) const = 0;
  // SubjectPublicKeyInfo DER, when the key can give it.
  virtual std::optional<base::Bytes> public_key() const = 0;
  virtual SignatureAlgorithm algorithm() const = 0;
};

enum class PrivateKeyFormat : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKeyDocument {
  PrivateKeyFormat format{};
  base::SecretBytes der;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  [[nodiscard]] virtual TlsResult<std::shared_ptr<SigningKey>> load_private_key(PrivateKeyDocument key) const = 0;
  virtual bool fips() const = 0;
};

// One algorithm a certificate or handshake signature may be checked with.
struct SignatureVerificationAlgorithm {
  enum class Key : std::uint8_t { EcP256, EcP384, EcP521, Ed25519, Rsa };
  enum class Padding : std::uint8_t { None, Pkcs1, Pss };
  const char* name;
  Key key;
  HashAlgorithm hash;  // unused for Ed25519
  Padding padding;
  // For RSA PKCS#1: whether the algorithm identifier carries NULL parameters.
  bool null_parameters;
  // Minimum RSA modulus in bits.
  unsigned min_rsa_bits;

  // Whether `signature` over `message` verifies under the public key of the
  // SubjectPublicKeyInfo; a key of another kind never verifies.
  bool verify(base::ByteView spki_der, base::ByteView message, base::ByteView signature) const;
};

struct WebPkiSupportedAlgorithms {
  std::vector<const SignatureVerificationAlgorithm*> all;
  std::vector<std::pair<SignatureScheme, std::vector<const SignatureVerificationAlgorithm*>>> mapping;
  bool fips = false;

  std::vector<SignatureScheme> supported_schemes() const;
};

// ---- cipher suites and the provider --------------------------------------------

inline constexpr std::uint64_t kAesGcmConfidentialityLimit = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

class QuicKeyBuilder;  // tls/crypto/quic.h

struct Tls13CipherSuite {
  CipherSuite suite{};
  HashAlgorithm hash{};
  const HkdfAlgorithm* hkdf = nullptr;
  const Tls13Aead* aead = nullptr;
  std::uint64_t confidentiality_limit = 0;
  // Makes the suite's QUIC packet and header keys.
  const QuicKeyBuilder* quic = nullptr;
  bool fips() const { return hkdf->fips() && aead->fips(); }
};

struct Tls12CipherSuite {
  CipherSuite suite{};
  KeyExchangeAlgorithm kx{};
  std::vector<SignatureScheme> sign;
  HashAlgorithm hash{};
  const Tls12Prf* prf = nullptr;
  const Tls12Aead* aead = nullptr;
  std::uint64_t confidentiality_limit = 0;
  bool fips() const { return prf->fips() && aead->fips(); }
};

// A reference to one suite of a provider; the suites live for the process.
class SupportedCipherSuite {
 public:
  SupportedCipherSuite(const Tls12CipherSuite* s) : suite_(s) {}  // NOLINT: implicit on purpose
  SupportedCipherSuite(const Tls13CipherSuite* s) : suite_(s) {}  // NOLINT: implicit on purpose
  CipherSuite suite() const;
  ProtocolVersion version() const { return tls13() ? ProtocolVersion::Tls13 : ProtocolVersion::Tls12; }
  HashAlgorithm hash() const;
  // Null when the suite is of the other version.
  const Tls13CipherSuite* tls13() const {
    auto* p = std::get_if<const Tls13CipherSuite*>(&suite_);
    return p ? *p : nullptr;
  }
  const Tls12CipherSuite* tls12() const {
    auto* p = std::get_if<const Tls12CipherSuite*>(&suite_);
    return p ? *p : nullptr;
  }
  bool fips() const;
  bool operator==(const SupportedCipherSuite&) const = default;

 private:
  std::variant<const Tls12CipherSuite*, const Tls13CipherSuite*> suite_;
};

struct CryptoProvider {
  std::vector<SupportedCipherSuite> cipher_suites;
  std::vector<std::shared_ptr<const SupportedKxGroup>> kx_groups;
  WebPkiSupportedAlgorithms signature_verification_algorithms;
  std::shared_ptr<const RandomSource> secure_random;
  std::shared_ptr<const KeyProvider> key_provider;

  // Every suite, group, verification algorithm, the random source and the
  // key provider report FIPS.
  bool fips() const;
  // "CryptoProvider { cipher_suites: [...], kx_groups: [...], ... }"
  std::string debug_text() const;
};

}  // namespace zelmio::tls
