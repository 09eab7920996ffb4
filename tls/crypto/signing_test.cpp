// Private-key loading of both providers with keys made at test time by the
// openssl command in every format (PKCS#1, SEC1, PKCS#8), the signers they
// give, and the key-exchange groups' checks of the peer's share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/der.h"
#include "tls/crypto/kx.h"
#include "tls/crypto/test_support.h"
#include "tls/crypto/verify_algorithms.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::crypto {
namespace {

using msgs::testing::hex;
using msgs::testing::hex_of;

// Makes the key files once for the whole suite and shares them through static members. Tests
// assert ok_ before they rely on the files.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZELMIO_SKIP_WITHOUT_SHELL();
    dir_ = std::make_unique<tls::testing::ScratchDir>("zelmio-keys");
    // Each key is generated as PEM and then converted, so the files of one key in different
    // formats hold the same private key. The loop variable becomes part of the name, as in
    // ecP-256.p8 and ecP-256.sec1.
    const char* script = R"(set -e
topk8() { openssl pkcs8 -topk8 -nocrypt -in $1.pem -outform DER -out $1.p8; }
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null
topk8 rsa
openssl rsa -in rsa.pem -traditional -outform DER -out rsa.p1 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem 2>/dev/null
topk8 rsa1024
for c in P-256 P-384 P-521; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$c -out ec$c.pem 2>/dev/null
  topk8 ec$c
  openssl ec -in ec$c.pem -outform DER -out ec$c.sec1 2>/dev/null
done
openssl genpkey -algorithm ED25519 -out ed.pem 2>/dev/null
topk8 ed
)";
    // set -e ends the script at the first command that fails. The outcome is stored here and each
    // test asserts it for itself.
    ok_ = dir_->run(script);
  }
  // Static members outlive the suite, so the directory object is released here and not at program
  // exit.
  static void TearDownTestSuite() { dir_.reset(); }

  static base::Bytes file(const std::string& name) { return dir_->file(name); }
  // Reads the file again on each call, because load_private_key takes its document by value and
  // every load needs one of its own.
  static PrivateKeyDocument doc(PrivateKeyFormat f, const std::string& name) {
    return PrivateKeyDocument{f, base::SecretBytes(file(name))};
  }

  // A skip in SetUpTestSuite does not reach the tests themselves.
  void SetUp() override { ZELMIO_SKIP_WITHOUT_SHELL(); }

  // Static because SetUpTestSuite runs without a fixture object, while each test gets a new one.
  static inline std::unique_ptr<tls::testing::ScratchDir> dir_;
  static inline bool ok_ = false;
};

// Loads each file with both providers and checks the kind of key that results. The two differ in
// two places: the 1024-bit RSA key loads only with the default provider, and P-521 only with the
// backend one.
TEST_F(KeyFiles, EveryFormatLoadsWithTheRightKind) {
  ASSERT_TRUE(ok_) << "the openssl command failed";
  auto def = default_crypto_provider();
  auto back = backend_crypto_provider();
  struct Case {
    PrivateKeyFormat format;
    const char* file;
    // Starts with the class name of the key, so it shows which of the loader's attempts accepted
    // the document. Rows that load nowhere leave it empty and it is not compared.
    const char* debug;
    bool default_loads;
    bool backend_loads;
  };
  using F = PrivateKeyFormat;
  const Case cases[] = {
      {F::Pkcs8, "rsa.p8", "RsaSigningKey { algorithm: RSA }", true, true},
      {F::Pkcs1, "rsa.p1", "RsaSigningKey { algorithm: RSA }", true, true},
      {F::Pkcs8, "rsa1024.p8", "RsaSigningKey { algorithm: RSA }", true, false},
      {F::Pkcs8, "ecP-256.p8", "EcdsaSigningKey { algorithm: ECDSA }", true, true},
      {F::Sec1, "ecP-256.sec1", "EcdsaSigningKey { algorithm: ECDSA }", true, true},
      {F::Pkcs8, "ecP-384.p8", "EcdsaSigningKey { algorithm: ECDSA }", true, true},
      {F::Sec1, "ecP-384.sec1", "EcdsaSigningKey { algorithm: ECDSA }", true, true},
      {F::Pkcs8, "ecP-521.p8", "EcdsaSigningKey { algorithm: ECDSA }", false, true},
      {F::Sec1, "ecP-521.sec1", "EcdsaSigningKey { algorithm: ECDSA }", false, true},
      {F::Pkcs8, "ed.p8", "Ed25519SigningKey { algorithm: ED25519 }", true, true},
      // Wrong format tags: an RSA structure read as SEC1, a SEC1 key as PKCS#1.
      {F::Sec1, "rsa.p1", "", false, false},
      {F::Pkcs1, "ecP-256.sec1", "", false, false},
  };
  // Each row runs twice, once per provider; the trace names the file and provider when an
  // expectation fails.
  for (const auto& c : cases) {
    for (bool backend : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (backend ? " backend" : " default"));
      auto& provider = backend ? back : def;
      auto key = provider.key_provider->load_private_key(doc(c.format, c.file));
      bool want = backend ? c.backend_loads : c.default_loads;
      ASSERT_EQ(key.has_value(), want);
      if (!want) {
        // The caller sees this one text whichever attempts refused the key and for whatever
        // reason.
        EXPECT_EQ(key.error(), TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));
        continue;
      }
      EXPECT_EQ((*key)->debug_text(), c.debug);
      ASSERT_TRUE((*key)->public_key());
    }
  }
}

TEST_F(KeyFiles, GarbageAndTruncatedDocumentsAreRefused) {
  ASSERT_TRUE(ok_);
  auto provider = default_crypto_provider();
  base::Bytes rsa = file("rsa.p8");
  // An empty document, a run of 0x30 bytes and a cut-off key. In the second, the first two bytes
  // read as a SEQUENCE of 48 bytes, which ends at byte 50 and leaves 50 more behind it. In the
  // third, the outer length reaches past the 200 bytes kept.
  for (auto bytes : {base::Bytes{}, base::Bytes(100, 0x30), base::Bytes(rsa.begin(), rsa.begin() + 200)}) {
    // Every input is tried under every format tag, since the tag selects the parsing path.
    for (auto f : {PrivateKeyFormat::Pkcs1, PrivateKeyFormat::Sec1, PrivateKeyFormat::Pkcs8}) {
      auto key = provider.key_provider->load_private_key(PrivateKeyDocument{f, base::SecretBytes(bytes)});
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().display(), "unexpected error: failed to parse private key as RSA, ECDSA, or EdDSA");
    }
  }
}

TEST_F(KeyFiles, SignersSignAndTheSignaturesVerify) {
  ASSERT_TRUE(ok_);
  auto provider = backend_crypto_provider();
  // Uses ADD_FAILURE because the ASSERT macros return without a value and so cannot stand in a
  // lambda that returns a key.
  auto load = [&](PrivateKeyFormat f, const char* name) {
    auto key = provider.key_provider->load_private_key(doc(f, name));
    if (!key) ADD_FAILURE() << name << ": " << key.error().display();
    return key ? *key : nullptr;
  };
  base::Bytes msg = base::to_bytes("message to sign");

  auto rsa = load(PrivateKeyFormat::Pkcs1, "rsa.p1");
  // PKCS#1 is listed first on purpose: the PSS result below shows that the key's own preference
  // decides, not the order of the offers.
  SignatureScheme offered1[] = {SignatureScheme::RSA_PKCS1_SHA256, SignatureScheme::RSA_PSS_SHA256};
  auto signer = rsa->choose_scheme(offered1);
  ASSERT_TRUE(signer);
  EXPECT_EQ(signer->scheme(), SignatureScheme::RSA_PSS_SHA256);
  EXPECT_EQ(signer->debug_text(), "RsaSigner { scheme: RSA_PSS_SHA256 }");
  // SHA-1 is absent from the RSA preference table, so there is no signer.
  SignatureScheme sha1_only[] = {SignatureScheme::RSA_PKCS1_SHA1};
  EXPECT_FALSE(rsa->choose_scheme(sha1_only));
  // One PSS and one PKCS#1 v1.5 scheme, with different digests, to cover both paddings.
  for (auto [scheme, alg] : {std::pair{SignatureScheme::RSA_PSS_SHA256, &verify::RSA_PSS_SHA256},
                             std::pair{SignatureScheme::RSA_PKCS1_SHA512, &verify::RSA_PKCS1_SHA512}}) {
    SignatureScheme only[] = {scheme};
    auto s = rsa->choose_scheme(only);
    auto sig = s->sign(msg);
    ASSERT_TRUE(sig);
    // The length of a 2048-bit modulus: 2048 / 8.
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(alg->verify(*rsa->public_key(), msg, *sig));
    // The same signature over another message must fail, which shows that the check above depends
    // on the message.
    EXPECT_FALSE(alg->verify(*rsa->public_key(), base::to_bytes("other"), *sig));
  }

  // The same P-384 key in SEC1 and PKCS#8: the same public key.
  auto p384a = load(PrivateKeyFormat::Sec1, "ecP-384.sec1");
  auto p384b = load(PrivateKeyFormat::Pkcs8, "ecP-384.p8");
  EXPECT_EQ(p384a->public_key(), p384b->public_key());
  SignatureScheme p256_only[] = {SignatureScheme::ECDSA_NISTP256_SHA256};
  // An ECDSA key serves only the scheme of its own curve.
  EXPECT_FALSE(p384a->choose_scheme(p256_only));
  auto p256 = load(PrivateKeyFormat::Pkcs8, "ecP-256.p8");
  auto es = p256->choose_scheme(p256_only);
  auto esig = es->sign(msg);
  ASSERT_TRUE(esig);
  // The signature is a DER SEQUENCE of two integers.
  EXPECT_EQ((*esig)[0], 0x30);
  // Each integer takes at most 32 bytes, a leading zero and a 2-byte header, 35 in all; two of
  // them and the outer header make 72. Small values make it shorter, hence an upper bound and not
  // an exact size.
  EXPECT_LE(esig->size(), 72u);
  EXPECT_TRUE(verify::ECDSA_P256_SHA256.verify(*p256->public_key(), msg, *esig));

  auto p521 = load(PrivateKeyFormat::Sec1, "ecP-521.sec1");
  // The lengths add up: an uncompressed P-521 point is 1 + 2 * 66 = 133 bytes, the unused-bits
  // byte makes 134 (0x86), and with its 3-byte header and the 18-byte algorithm the content is 155
  // (0x9b).
  EXPECT_TRUE(hex_of(*p521->public_key()).starts_with(
      "30819b301006072a8648ce3d020106052b81040023038186" "0004"));

  auto ed = load(PrivateKeyFormat::Pkcs8, "ed.p8");
  auto spki = *ed->public_key();
  // A fixed 12-byte header followed by the 32-byte key.
  EXPECT_EQ(spki.size(), 44u);
  EXPECT_TRUE(hex_of(spki).starts_with("302a300506032b6570032100"));
  // The same file through the other provider must export the same public key.
  auto def_ed = *default_crypto_provider().key_provider->load_private_key(doc(PrivateKeyFormat::Pkcs8, "ed.p8"));
  EXPECT_EQ(def_ed->public_key(), ed->public_key());
  SignatureScheme ed_only[] = {SignatureScheme::ED25519};
  auto esg = ed->choose_scheme(ed_only)->sign(msg);
  // Ed25519 signatures have a fixed size of 64 bytes.
  EXPECT_EQ(esg->size(), 64u);
  EXPECT_TRUE(verify::ED25519.verify(spki, msg, *esg));
}

// Rebuilds the generated key as a version 1 structure that carries a public key, once with the
// right one and once with an altered one.
TEST_F(KeyFiles, Ed25519VersionTwoWithAForeignPublicKeyIsRefused) {
  ASSERT_TRUE(ok_);
  base::Bytes v1 = file("ed.p8");  // 30 2e 02 01 00 30 05 06 03 2b 65 70 04 22 04 20 <seed>
  // The offsets used below hold only for this exact layout, 16 header bytes and a 32-byte seed, so
  // the size is checked first.
  ASSERT_EQ(v1.size(), 48u);
  base::Bytes seed(v1.begin() + 16, v1.end());
  auto make_v2 = [&](base::ByteView pub) {
    // Version 1 and the Ed25519 algorithm, the first ten bytes inside the outer SEQUENCE.
    base::Bytes body = hex("020101300506032b6570");
    // The seed is wrapped twice, matching the nested OCTET STRINGs that load_ed25519 unwraps.
    base::Bytes inner = der_tlv_wrap(0x04, seed);
    base::Bytes priv = der_tlv_wrap(0x04, inner);
    body.insert(body.end(), priv.begin(), priv.end());
    std::uint8_t zero = 0;
    // The leading zero is the count of unused bits, so the content comes to 33 bytes.
    base::Bytes bits = der_tlv_wrap(0x81, base::ByteView(&zero, 1), pub);
    body.insert(body.end(), bits.begin(), bits.end());
    return der_tlv_wrap(0x30, body);
  };
  auto provider = default_crypto_provider();
  auto good_key = *provider.key_provider->load_private_key(doc(PrivateKeyFormat::Pkcs8, "ed.p8"));
  base::Bytes good_spki = *good_key->public_key();
  // Skips the 12 header bytes of the exported key to reach the raw 32.
  base::Bytes good_pub(good_spki.begin() + 12, good_spki.end());
  // The matching key has to load, or the refusal below could come from a mistake in the rebuilt
  // document.
  EXPECT_TRUE(provider.key_provider->load_private_key(
      PrivateKeyDocument{PrivateKeyFormat::Pkcs8, base::SecretBytes(make_v2(good_pub))}));
  base::Bytes bad_pub = good_pub;
  // Flips a single bit. Lengths and structure stay valid, so the refusal rests on the comparison
  // with the key derived from the seed.
  bad_pub[0] ^= 1;
  EXPECT_FALSE(provider.key_provider->load_private_key(
      PrivateKeyDocument{PrivateKeyFormat::Pkcs8, base::SecretBytes(make_v2(bad_pub))}));
}

// Covers both sides of the switch to long-form lengths. 127 still fits one byte (7f), 128 needs a
// marker and one byte (81 80), and two parts of 200 and 100 share one length of 300, written 82 01
// 2c.
TEST(DerTlvWrap, LengthForms) {
  EXPECT_EQ(hex_of(base::ByteView(der_tlv_wrap(0x30, base::Bytes(127, 0))).first(2)), "307f");
  EXPECT_EQ(hex_of(base::ByteView(der_tlv_wrap(0x30, base::Bytes(128, 0))).first(3)), "308180");
  EXPECT_EQ(hex_of(base::ByteView(der_tlv_wrap(0x04, base::Bytes(200, 0), base::Bytes(100, 0))).first(4)), "0482012c");
}

// First feeds each group unusable peer shares, then runs a full exchange between two fresh sides.
// The indexes 0, 1 and 2 are X25519, secp256r1 and secp384r1 in the default provider.
TEST(KeyExchange, PeerSharesAreCheckedBeforeAgreement) {
  auto provider = default_crypto_provider();
  struct Case {
    std::size_t group;
    base::Bytes peer;
  };
  // 0x02 is the form byte of a compressed point, and 33 bytes is its right length for P-256, so it
  // is the form that gets refused and not the size.
  base::Bytes compressed(33, 0x02);
  // The X25519 shares of 31 and 33 bytes miss the required 32 by one on either side. The 65-byte
  // share given to group 2 has the size of a P-256 point, where P-384 needs 97.
  const Case cases[] = {
      {0, base::Bytes(31, 9)}, {0, base::Bytes(33, 9)},
      // The all-zero X25519 point yields the all-zero secret.
      {0, base::Bytes(32, 0)},
      {1, base::Bytes{}},      {1, compressed},          {1, base::Bytes(65, 0x04)},  // not on the curve
      {2, base::Bytes(65, 0x04)},
  };
  for (const auto& c : cases) {
    auto kx = provider.kx_groups[c.group]->start();
    ASSERT_TRUE(kx);
    auto r = (*kx)->complete(c.peer);
    ASSERT_FALSE(r) << "group " << c.group << " peer " << hex_of(c.peer);
    // Wrong length, wrong form and a bad point all give the same error, which blames the peer.
    EXPECT_EQ(r.error(), TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare));
  }
  for (std::size_t g = 0; g < 3; ++g) {
    auto a = provider.kx_groups[g]->start();
    auto b = provider.kx_groups[g]->start();
    base::Bytes pa((*a)->public_key().begin(), (*a)->public_key().end());
    base::Bytes pb((*b)->public_key().begin(), (*b)->public_key().end());
    // X25519 keys are 32 bytes; uncompressed points are 1 + 2 * 32 = 65 and 1 + 2 * 48 = 97.
    EXPECT_EQ(pa.size(), std::vector<std::size_t>({32, 65, 97})[g]);
    auto sa = (*a)->complete(pb);
    auto sb = (*b)->complete(pa);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(hex_of(sa->secret_bytes()), hex_of(sb->secret_bytes()));
  }
}

// A random source that fails on every request, used to check that starting a key exchange reports
// the failure.
class FailingRandom final : public RandomSource {
 public:
  bool fill_random(std::span<std::uint8_t>) const override { return false; }
  bool fips() const override { return false; }
};

// Takes the hybrid group through a full exchange, shares of the wrong length, the fallback to its
// X25519 half and a failing random source.
TEST(KeyExchange, HybridShareSecretAndComponent) {
  auto provider = backend_crypto_provider();
  ASSERT_EQ(provider.kx_groups[0]->name(), NamedGroup::X25519MLKEM768);
  // The hybrid group is refused for TLS 1.2, while the next group in the list is allowed.
  EXPECT_FALSE(provider.kx_groups[0]->usable_for_version(ProtocolVersion::Tls12));
  EXPECT_TRUE(provider.kx_groups[1]->usable_for_version(ProtocolVersion::Tls12));
  auto client = provider.kx_groups[0]->start();
  ASSERT_TRUE(client);
  base::Bytes share((*client)->public_key().begin(), (*client)->public_key().end());
  // The ML-KEM part of 1184 bytes followed by the 32-byte X25519 key.
  ASSERT_EQ(share.size(), 1216u);
  auto component = (*client)->hybrid_component();
  ASSERT_TRUE(component);
  EXPECT_EQ(component->first, NamedGroup::X25519);
  // The X25519 component is the tail of the same share, not a second key pair, so a peer can use
  // either.
  EXPECT_EQ(hex_of(component->second), hex_of(base::ByteView(share).subspan(1184)));

  auto server = provider.kx_groups[0]->start_and_complete(share);
  ASSERT_TRUE(server);
  // The server's side carries a ciphertext of 1088 bytes instead of a key, again followed by 32
  // bytes.
  EXPECT_EQ(server->public_key.size(), 1120u);
  // One byte short and one byte long, each against a newly started exchange.
  for (std::size_t bad : {1119u, 1121u}) {
    auto other = provider.kx_groups[0]->start();
    auto r = (*other)->complete(base::Bytes(bad, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare));
  }
  auto secret = (*client)->complete(server->public_key);
  ASSERT_TRUE(secret);
  // Two 32-byte secrets, one from each half.
  EXPECT_EQ(secret->secret_bytes().size(), 64u);
  EXPECT_EQ(hex_of(secret->secret_bytes()), hex_of(server->secret.secret_bytes()));

  // The server picks plain X25519: the hybrid's classical half finishes.
  auto hybrid = provider.kx_groups[0]->start();
  base::Bytes x_pub((*hybrid)->hybrid_component()->second.begin(), (*hybrid)->hybrid_component()->second.end());
  // The server sees just the 32-byte component, as it would from a client offering X25519 alone.
  auto x_server = provider.kx_groups[1]->start_and_complete(x_pub);
  ASSERT_TRUE(x_server);
  auto x_secret = (*hybrid)->complete_hybrid_component(x_server->public_key);
  ASSERT_TRUE(x_secret);
  EXPECT_EQ(hex_of(x_secret->secret_bytes()), hex_of(x_server->secret.secret_bytes()));

  // The same provider with its random source replaced; start() must return an error and not a key
  // share.
  auto failing = backend_crypto_provider(std::make_shared<FailingRandom>());
  auto refused = failing.kx_groups[0]->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TlsError::Kind::FailedToGetRandomBytes);
}

// Pins the contents and order of the provider tables, so a change to either list shows up here.
TEST(Providers, TablesInPreferenceOrder) {
  auto def = default_crypto_provider();
  auto back = backend_crypto_provider();
  std::vector<CipherSuite> want = {
      CipherSuite::TLS13_AES_256_GCM_SHA384, CipherSuite::TLS13_AES_128_GCM_SHA256,
      CipherSuite::TLS13_CHACHA20_POLY1305_SHA256, CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
      CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
      CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
      CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256};
  // Both providers must list the same suites in the same order.
  for (auto* p : {&def, &back}) {
    std::vector<CipherSuite> got;
    for (auto s : p->cipher_suites) got.push_back(s.suite());
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> groups;
  for (auto& g : def.kx_groups) groups.push_back(g->debug_text());
  // The key-exchange tests above pick groups by index and depend on this order.
  EXPECT_EQ(groups, (std::vector<std::string>{"X25519", "secp256r1", "secp384r1"}));
  EXPECT_EQ(back.kx_groups[0]->debug_text(),
            "Hybrid { classical: X25519, post_quantum: MlKem768, name: X25519MLKEM768, layout: Layout { "
            "classical_share_len: 32, post_quantum_client_share_len: 1184, post_quantum_server_share_len: 1088, "
            "post_quantum_first: true } }");
  EXPECT_EQ(def.signature_verification_algorithms.all.size(), 14u);
  EXPECT_EQ(back.signature_verification_algorithms.all.size(), 19u);
  auto schemes = def.signature_verification_algorithms.supported_schemes();
  EXPECT_EQ(schemes.size(), 9u);
  // P-521 is missing from the default provider's schemes and listed exactly once in the backend's,
  // in line with which of them loads P-521 private keys.
  EXPECT_EQ(std::count(schemes.begin(), schemes.end(), SignatureScheme::ECDSA_NISTP521_SHA512), 0);
  auto back_schemes = back.signature_verification_algorithms.supported_schemes();
  EXPECT_EQ(std::count(back_schemes.begin(), back_schemes.end(), SignatureScheme::ECDSA_NISTP521_SHA512), 1);
  EXPECT_FALSE(def.fips());
}

}  // namespace
}  // namespace zelmio::tls::crypto
