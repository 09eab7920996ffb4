// The session memory cache and the configuration builder.

#include <gtest/gtest.h>

#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tls {
namespace {

// Dereferences the parse result without a check, so it may only be given literals that are valid
// DNS names.
ServerName dns(const std::string& name) { return ServerName{*DnsName::parse(name)}; }

// The tests use age_add purely as a label, to tell which ticket came back. The lifetime is a
// parameter because a value of 0 makes the cache refuse the ticket.
StoredTls13Ticket ticket(std::uint32_t age_add, std::uint32_t lifetime = 100) {
  StoredTls13Ticket t;
  t.age_add = age_add;
  t.common.lifetime_secs = lifetime;
  return t;
}

TEST(SessionCache, EvictionTicketsAndCaseFolding) {
  ClientSessionMemoryCache cache;
  // The 32nd server pushes out exactly one entry, the first inserted: host0 is gone, host1 is now
  // the oldest, and 31 remain.
  for (int i = 0; i < 32; ++i) cache.session_cache_set_kx_hint(dns("host" + std::to_string(i) + ".example"), NamedGroup::X25519);
  EXPECT_EQ(cache.server_count(), 31u);
  EXPECT_FALSE(cache.session_cache_kx_hint(dns("host0.example")));
  EXPECT_TRUE(cache.session_cache_kx_hint(dns("host1.example")));
  // Editing an old entry does not make it younger.
  cache.session_cache_set_kx_hint(dns("host1.example"), NamedGroup::secp256r1);
  // Eviction follows insertion order. host1 was edited a moment ago but is still the oldest entry,
  // so it is the one that makes room here.
  cache.session_cache_set_kx_hint(dns("new.example"), NamedGroup::X25519);
  EXPECT_FALSE(cache.session_cache_kx_hint(dns("host1.example")));

  ClientSessionMemoryCache c2;
  // Nine tickets go in under one spelling and are taken out under two others, so the lookups
  // succeed only if letter case is ignored. Eight are kept per server.
  for (std::uint32_t i = 1; i <= 9; ++i) c2.session_cache_insert_tls13_ticket(dns("Mixed.Example"), ticket(i));
  auto newest = c2.session_cache_take_tls13_ticket(dns("mixed.example"));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->age_add, 9u);
  int left = 0;
  std::uint32_t oldest = 0;
  // Each take removes a ticket, newest first, so the loop ends when none is left and oldest holds
  // the last one seen. After ticket 9 is taken, tickets 8 down to 2 remain, which makes seven.
  while (auto t = c2.session_cache_take_tls13_ticket(dns("MIXED.example"))) {
    ++left;
    oldest = t->age_add;
  }
  EXPECT_EQ(left, 7);
  EXPECT_EQ(oldest, 2u);  // ticket 1 was dropped when the ninth came
  // A server whose tickets have all been used up must still accept and return a key exchange hint.
  c2.session_cache_set_kx_hint(dns("mixed.example"), NamedGroup::X25519);
  EXPECT_TRUE(c2.session_cache_kx_hint(dns("mixed.example")));

  // Unknown servers: nothing created.
  ClientSessionMemoryCache c3;
  // Removing from an unknown server must not create an entry as a side effect, since that could
  // push out a real one.
  c3.session_cache_remove_tls12_session(dns("nobody.example"));
  EXPECT_EQ(c3.server_count(), 0u);
  // A ticket with lifetime 0 is not stored.
  c3.session_cache_insert_tls13_ticket(dns("zero.example"), ticket(1, 0));
  EXPECT_FALSE(c3.session_cache_take_tls13_ticket(dns("zero.example")));
  EXPECT_EQ(c3.server_count(), 0u);
  // An address never equals a name.
  auto ip = ServerName{*parse_ip_address("10.0.0.1")};
  c3.session_cache_set_kx_hint(ip, NamedGroup::secp384r1);
  EXPECT_EQ(c3.session_cache_kx_hint(ip), NamedGroup::secp384r1);
  EXPECT_FALSE(c3.session_cache_kx_hint(dns("a10.example")));
}

// Checks the expiry boundary of a stored session, then that a session is tied to the very verifier
// and resolver objects it was made with.
TEST(StoredSession, ExpiryAndCompatibilityByIdentity) {
  StoredSessionCommon s;
  s.creation_time = UnixTime{1000};
  s.lifetime_secs = 0;
  // Lifetime 0 means no expiry, even at the largest representable time.
  EXPECT_FALSE(s.expired_at(UnixTime{~std::uint64_t{0}}));
  s.lifetime_secs = 10;
  // The last second is inclusive: created at 1000 with lifetime 10, the session is valid at 1010
  // and expired at 1011.
  EXPECT_FALSE(s.expired_at(UnixTime{1010}));
  EXPECT_TRUE(s.expired_at(UnixTime{1011}));

  auto provider = std::make_shared<const CryptoProvider>(crypto::default_crypto_provider());
  auto stage = client_config_builder_with_provider(provider);
  ASSERT_TRUE(stage);
  // The stage is copied into each call, so both configurations share one provider and equal, empty
  // root stores, yet each gets its own verifier object.
  auto a = with_no_client_auth(with_root_store(*stage, RootCertStore{}));
  auto b = with_no_client_auth(with_root_store(*stage, RootCertStore{}));
  s.verifier = a.server_verifier;
  s.client_cert_resolver = a.client_cert_resolver;
  EXPECT_TRUE(session_compatible_config(s, a.server_verifier, a.client_cert_resolver));
  // Equal contents are not enough. b's verifier was built from the same inputs but is a different
  // object, so the session is refused.
  EXPECT_FALSE(session_compatible_config(s, b.server_verifier, a.client_cert_resolver));
  EXPECT_NE(a.resumption.session_store, b.resumption.session_store);
}

// Each case copies the working default provider and breaks one thing in it, so the expected error
// can have only that cause.
TEST(ConfigBuilder, ProviderChecksAndLookUps) {
  auto provider = crypto::default_crypto_provider();
  auto empty = provider;
  empty.cipher_suites.clear();
  auto r1 = client_config_builder_with_provider(std::make_shared<const CryptoProvider>(empty));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), TlsError::general("no usable cipher suites configured"));
  auto no_groups = provider;
  no_groups.kx_groups.clear();
  EXPECT_EQ(client_config_builder_with_provider(std::make_shared<const CryptoProvider>(no_groups)).error(),
            TlsError::general("no kx groups configured"));

  // Only finite-field groups: the first TLS 1.2 suite cannot work.
  class Ffdhe final : public SupportedKxGroup {
   public:
    std::string debug_text() const override { return "FFDHE2048"; }
    TlsResult<std::unique_ptr<ActiveKeyExchange>> start() const override {
      return tls_fail(TlsError::general("unused"));
    }
    NamedGroup name() const override { return NamedGroup::FFDHE2048; }
    bool fips() const override { return false; }
    // Claims to work for every version, so the refusal below has to come from the kind of key
    // exchange and not from a version filter.
    bool usable_for_version(ProtocolVersion) const override { return true; }
  };
  auto ffdhe = provider;
  ffdhe.kx_groups = {std::make_shared<Ffdhe>()};
  auto r3 = client_config_builder_with_provider(std::make_shared<const CryptoProvider>(ffdhe));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), TlsError::general(
                            "Ciphersuite TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 requires ECDHE key exchange, but no "
                            "ECDHE-compatible key exchange groups were present in `CryptoProvider`'s `kx_groups` field"));
  auto tls13_only = ffdhe;
  // The default list starts with three TLS 1.3 suites, and keeping only those makes the same
  // finite-field provider acceptable, because TLS 1.3 suites do not fix a key exchange. Reordering
  // the default list would break this case and the suite name expected above.
  tls13_only.cipher_suites.erase(tls13_only.cipher_suites.begin() + 3, tls13_only.cipher_suites.end());
  EXPECT_TRUE(client_config_builder_with_provider(std::make_shared<const CryptoProvider>(tls13_only)));
  // 0x01ff is the last code point of the finite-field range and 0x0200 the first one past it, so
  // this pins the upper edge.
  EXPECT_EQ(key_exchange_kind(static_cast<NamedGroup>(0x01ff)), KeyExchangeAlgorithm::DHE);
  EXPECT_EQ(key_exchange_kind(static_cast<NamedGroup>(0x0200)), KeyExchangeAlgorithm::ECDHE);

  auto shared = std::make_shared<const CryptoProvider>(provider);
  auto config = with_no_client_auth(with_root_store(*client_config_builder_with_provider(shared), RootCertStore{}));
  EXPECT_TRUE(config.supports_version(ProtocolVersion::Tls13));
  EXPECT_EQ(config.client_cert_resolver->debug_text(), "FailResolveClientCert");
  EXPECT_EQ(config.key_log->debug_text(), "NoKeyLog");
  auto s = find_cipher_suite(config, CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->tls12());
  EXPECT_FALSE(find_cipher_suite(config, CipherSuite::TLS13_AES_128_CCM_SHA256));
  EXPECT_TRUE(find_kx_group(config, NamedGroup::secp384r1, ProtocolVersion::Tls12));
  EXPECT_FALSE(find_kx_group(config, NamedGroup::X25519MLKEM768, ProtocolVersion::Tls13));

  // The process default: the first installation stays.
  auto first = std::make_shared<const CryptoProvider>(provider);
  auto second = std::make_shared<const CryptoProvider>(provider);
  auto kept = install_default_provider(first);
  // The default is process-wide, so something else in this binary may have installed one already.
  // Only when this call was the first, shown by a null result, can the checks on who stays be
  // made.
  if (!kept) {
    EXPECT_EQ(install_default_provider(second), second);
    EXPECT_EQ(process_default_provider(), first);
    EXPECT_TRUE(client_config_builder());
  }
}

TEST(ConfigBuilder, ClientCertificateMustMatchItsKeyAndStoresAreSeparate) {
  ZELMIO_SKIP_WITHOUT_SHELL();
  testing::ScratchDir dir("zelmio-client-cert");
  // Makes two P-256 keys but a certificate for key a only, so b is a well-formed key that belongs
  // to no certificate here.
  ASSERT_TRUE(dir.run(R"sh(set -e
for k in a b; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $k.pem 2>/dev/null
  openssl pkcs8 -topk8 -nocrypt -in $k.pem -outform DER -out $k.p8
done
openssl req -x509 -key a.pem -subj /CN=client -days 2 -outform DER -out a.der
)sh"));
  auto provider = std::make_shared<const CryptoProvider>(crypto::default_crypto_provider());
  // Builds a fresh stage per call, because the builder functions take their stage by value and use
  // it up.
  auto stage = [&] { return with_root_store(*client_config_builder_with_provider(provider), RootCertStore{}); };
  auto key = [&](const char* name) {
    return PrivateKeyDocument{PrivateKeyFormat::Pkcs8, base::SecretBytes(dir.file(name))};
  };

  auto good = with_client_cert(stage(), {dir.file("a.der")}, key("a.p8"));
  ASSERT_TRUE(good) << good.error().debug_text();
  // rfind with position 0 is a prefix test: it yields 0 only when the text starts with the name.
  EXPECT_EQ(good->client_cert_resolver->debug_text().rfind("SingleCertAndKey", 0), 0u);
  // The key itself loads, so this reaches the comparison with the certificate, whereas the garbage
  // bytes below already fail at parsing.
  auto other = with_client_cert(stage(), {dir.file("a.der")}, key("b.p8"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), TlsError::inconsistent_keys(KeyInconsistency::KeyMismatch));
  auto garbage = with_client_cert(stage(), {dir.file("a.der")},
                                  PrivateKeyDocument{PrivateKeyFormat::Pkcs8, base::SecretBytes(base::Bytes(40, 1))});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), TlsError::general("failed to parse private key as RSA, ECDSA, or EdDSA"));

  // Each configuration gets its own session store.
  auto one = with_no_client_auth(stage());
  auto two = with_no_client_auth(stage());
  // Both must be non-null first, since one null and one real store would also compare as
  // different.
  ASSERT_TRUE(one.resumption.session_store && two.resumption.session_store);
  EXPECT_NE(one.resumption.session_store, two.resumption.session_store);
}

}  // namespace
}  // namespace zelmio::tls
