// HKDF and the TLS 1.2 PRF of both providers: agreement with libcrypto's
// TLS1-PRF (called here directly), the expansion limits, and the HMAC
// part joining.

#include <gtest/gtest.h>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/kdf.h"
#include "tls/crypto/test_support.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::crypto {
namespace {

using msgs::testing::hex;

// The lengths sit around block edges: 32 and 48 are one full block of SHA-256 and SHA-384, 33 is
// one byte past the first, 1 is a cut block, and 100 and 104 need four SHA-256 blocks or three
// SHA-384 ones.
TEST(Tls12Prf, BothProvidersAgreeWithLibcryptoTls1Prf) {
  base::Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  base::Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  for (std::size_t n : {1u, 32u, 33u, 48u, 100u, 104u}) {
    // The suite picks the hash inside the providers and md names it for the reference call, so the
    // two must be changed together.
    for (auto [suite, md] : {std::pair{CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "SHA256"},
                             std::pair{CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "SHA384"}}) {
      base::Bytes want = tls::testing::libcrypto_tls1_prf(md, secret, base::as_bytes("test label"), seed, n);
      base::Bytes ours(n), theirs(n);
      default_tls12_suite(suite).prf->prf_for_secret(ours, secret, base::as_bytes("test label"), seed);
      backend_tls12_suite(suite).prf->prf_for_secret(theirs, secret, base::as_bytes("test label"), seed);
      EXPECT_EQ(ours, want) << md << " n=" << n;
      EXPECT_EQ(theirs, want) << md << " n=" << n;
    }
  }
}

// Derives the master secret through prf_for_key_exchange on one side and by hand on the other, so
// the two paths check each other.
TEST(Tls12Prf, MasterSecretFromAKeyExchange) {
  auto provider = default_crypto_provider();
  auto ours = provider.kx_groups[0]->start();
  auto peer = provider.kx_groups[0]->start();
  ASSERT_TRUE(ours && peer);
  base::Bytes peer_pub((*peer)->public_key().begin(), (*peer)->public_key().end());
  // Copied now because the exchange is moved into the PRF call below and destroyed there; a view
  // of its public key would dangle.
  base::Bytes our_pub((*ours)->public_key().begin(), (*ours)->public_key().end());
  const auto& suite = default_tls12_suite(CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
  std::array<std::uint8_t, 48> ms{};
  ASSERT_TRUE(suite.prf->prf_for_key_exchange(ms, std::move(*ours), peer_pub, base::as_bytes("master secret"),
                                              base::as_bytes("seed")));
  // The peer completes the same exchange from its own half, which gives the same shared secret
  // without using the code under test.
  auto shared = (*peer)->complete(our_pub);
  ASSERT_TRUE(shared);
  base::Bytes want(48);
  suite.prf->prf_for_secret(want, shared->secret_bytes(), base::as_bytes("master secret"), base::as_bytes("seed"));
  EXPECT_EQ(base::Bytes(ms.begin(), ms.end()), want);
  // A refused peer key writes nothing.
  auto again = provider.kx_groups[0]->start();
  std::array<std::uint8_t, 48> untouched{};
  // A 31-byte key share is one short of the 32 an X25519 key has, so completion fails and the PRF
  // never runs.
  auto refused = suite.prf->prf_for_key_exchange(untouched, std::move(*again), base::Bytes(31, 1),
                                                 base::as_bytes("master secret"), base::as_bytes("seed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare));
  EXPECT_EQ(untouched, (std::array<std::uint8_t, 48>{}));
}

// Runs both providers over a SHA-256 and a SHA-384 suite. The limit and the zero-input rule are
// checked for all four combinations, the published output only for SHA-256, the hash that vector
// was made with.
TEST(Hkdf, RfcTestCaseOneAndLimitsForBothProviders) {
  // RFC 5869 appendix A.1.
  base::Bytes ikm(22, 0x0b), salt = hex("000102030405060708090a0b0c"), info = hex("f0f1f2f3f4f5f6f7f8f9");
  for (bool backend : {false, true}) {
    for (auto suite_id : {CipherSuite::TLS13_AES_128_GCM_SHA256, CipherSuite::TLS13_AES_256_GCM_SHA384}) {
      const auto& suite = backend ? backend_tls13_suite(suite_id) : default_tls13_suite(suite_id);
      auto prk = suite.hkdf->hkdf_extract_secret(base::ByteView(salt), ikm);
      std::size_t max = 255 * prk->expander_hash_length();
      // The largest output allowed and one byte more, which pins the limit from both sides.
      base::Bytes ok(max), over(max + 1);
      base::ByteView pieces[] = {info};
      EXPECT_TRUE(prk->expand_into(pieces, ok));
      EXPECT_FALSE(prk->expand_into(pieces, over));
      if (suite.hash == HashAlgorithm::Sha256) {
        base::Bytes okm(42);
        // 42 bytes are one SHA-256 block and 10 bytes of the next, so chaining between blocks is
        // covered as well.
        ASSERT_TRUE(prk->expand_into(pieces, okm));
        EXPECT_EQ(msgs::testing::hex_of(okm),
                  "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
        EXPECT_EQ(max, 8160u);
      } else {
        EXPECT_EQ(max, 12240u);
      }
      // No salt means hash-length zeros; extract_zero is extraction of zeros.
      auto a = suite.hkdf->hkdf_extract_zero(std::nullopt)->expand_block(pieces);
      // Spells out the zero secret that hkdf_extract_zero supplies itself. PRKs are not visible
      // from outside, so the two are compared through one expanded block.
      auto b = suite.hkdf->hkdf_extract_secret(std::nullopt, base::Bytes(hash_output_len(suite.hash), 0))->expand_block(pieces);
      EXPECT_EQ(a, b);
    }
  }
}

// The tag depends on the bytes in sequence and not on where they are split: "ab" and "c" between
// two empty ends must equal "abc".
TEST(Hmac, ConcatenationOfPartsIsTheSameTag) {
  EvpHmac hmac(HashAlgorithm::Sha256);
  auto key = hmac.hmac_key(base::as_bytes("key"));
  base::ByteView middle[] = {base::as_bytes("ab"), base::as_bytes("c")};
  base::ByteView whole[] = {base::as_bytes("abc")};
  EXPECT_EQ(key->hmac_sign_concat({}, middle, {}), key->hmac_sign(whole));
  EXPECT_EQ(key->hmac_tag_length(), 32u);
}

}  // namespace
}  // namespace zelmio::tls::crypto
