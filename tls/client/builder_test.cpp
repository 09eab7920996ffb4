// The configuration builder's failures, and the time source it hands to
// every configuration: fixed and failing clocks, and ticket lifetimes judged
// at the configured time.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tls {
namespace {

std::shared_ptr<const CryptoProvider> default_provider() {
  return std::make_shared<const CryptoProvider>(crypto::default_crypto_provider());
}

const TlsError kNoProvider =
    TlsError::general("no process-level CryptoProvider available -- install one before building a configuration");

TEST(ConfigBuilderErrors, NoProviderIsAnErrorValue) {
  auto r = client_config_builder_with_provider(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoProvider);
}

// The process default can be set only once per process, so the check without
// one runs in a fresh copy of this test binary; the child exits 0 only when
// the builder gave the error value and worked once a provider was installed.
TEST(ConfigBuilderErrors, NoProcessDefaultProviderIsAnErrorValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (process_default_provider()) std::_Exit(2);
        auto before = client_config_builder();
        if (before || before.error() != kNoProvider) std::_Exit(3);
        install_default_provider(default_provider());
        std::_Exit(client_config_builder() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// A key whose public key cannot be given: the builder cannot compare it
// with a certificate.
class OpaqueKey final : public SigningKey {
 public:
  std::string debug_text() const override { return "OpaqueKey"; }
  std::shared_ptr<Signer> choose_scheme(std::span<const SignatureScheme>) const override { return nullptr; }
  std::optional<base::Bytes> public_key() const override { return std::nullopt; }
  SignatureAlgorithm algorithm() const override { return SignatureAlgorithm{SignatureAlgorithm::Kind::ECDSA}; }
};

class OpaqueKeyProvider final : public KeyProvider {
 public:
  TlsResult<std::shared_ptr<SigningKey>> load_private_key(PrivateKeyDocument) const override {
    return std::make_shared<OpaqueKey>();
  }
  bool fips() const override { return false; }
};

class ClientCertErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ZELMIO_SKIP_WITHOUT_SHELL();
    dir_ = new testing::ScratchDir("zelmio-builder-errors");
    ASSERT_TRUE(dir_->run(R"sh(set -e
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.p8
openssl req -x509 -key k.pem -subj /CN=client -days 2 -outform DER -out c.der
openssl req -x509 -key k.pem -subj /CN=client -days 2 -out c.pem
)sh"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A skip in SetUpTestSuite does not reach the tests themselves.
  void SetUp() override { ZELMIO_SKIP_WITHOUT_SHELL(); }
  static testing::ScratchDir* dir_;
};
testing::ScratchDir* ClientCertErrors::dir_ = nullptr;

TEST_F(ClientCertErrors, EachFailureGivesItsError) {
  base::Bytes der = dir_->file("c.der");
  ASSERT_FALSE(der.empty());
  base::Bytes truncated(der.begin(), der.end() - 10);
  base::Bytes trailing = der;
  trailing.push_back(0);
  const TlsError bad_encoding = TlsError::invalid_certificate(CertificateError::Kind::BadEncoding);

  struct Case {
    const char* name;
    std::vector<base::Bytes> chain;
    bool opaque_key;  // the key cannot give its public key
    std::optional<TlsError> error;
  };
  const Case cases[] = {
      {"empty chain", {}, false, TlsError(TlsError::Kind::NoCertificatesPresented)},
      {"empty end entity", {base::Bytes{}}, false, bad_encoding},
      {"end entity not DER", {base::Bytes(40, 0x30)}, false, bad_encoding},
      {"end entity in PEM", {dir_->file("c.pem")}, false, bad_encoding},
      {"end entity truncated", {truncated}, false, bad_encoding},
      {"byte after the end entity", {trailing}, false, bad_encoding},
      {"broken end entity before a good one", {base::Bytes(40, 0x30), der}, false, bad_encoding},
      // Nothing to compare the chain with: it is taken as given.
      {"empty chain, key without public key", {}, true, std::nullopt},
      {"broken end entity, key without public key", {base::Bytes(40, 0x30)}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = crypto::default_crypto_provider();
    if (c.opaque_key) provider.key_provider = std::make_shared<OpaqueKeyProvider>();
    auto stage = client_config_builder_with_provider(std::make_shared<const CryptoProvider>(provider));
    ASSERT_TRUE(stage);
    auto r = with_client_cert(with_root_store(std::move(*stage), RootCertStore{}), c.chain,
                              PrivateKeyDocument{PrivateKeyFormat::Pkcs8, base::SecretBytes(dir_->file("k.p8"))});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().debug_text();
    } else {
      ASSERT_TRUE(r) << r.error().debug_text();
      EXPECT_TRUE(r->client_cert_resolver->has_client_cert());
    }
  }
}

// A clock the test moves or stops.
struct TestClock {
  std::atomic<std::uint64_t> now{0};
  std::atomic<bool> failing{false};
  base::UnixClock clock() {
    return [this]() -> std::optional<std::uint64_t> {
      if (failing) return std::nullopt;
      return now.load();
    };
  }
};

TEST(TimeSource, FixedFailingAndSystemClocks) {
  TestClock clock;
  DefaultTimeProvider fixed(clock.clock());
  EXPECT_EQ(fixed.debug_text(), "DefaultTimeProvider");
  struct Case {
    std::optional<std::uint64_t> clock;
    std::optional<UnixTime> expected;
  };
  const Case cases[] = {
      {0, UnixTime{0}},
      {1'700'000'000, UnixTime{1'700'000'000}},
      {~std::uint64_t{0}, UnixTime{~std::uint64_t{0}}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    clock.failing = !c.clock;
    clock.now = c.clock.value_or(0);
    EXPECT_EQ(fixed.current_time(), c.expected) << (c.clock ? *c.clock : 0);
  }

  // The system clock counts from 1970: any working machine is past 2020.
  auto system = DefaultTimeProvider().current_time();
  ASSERT_TRUE(system);
  EXPECT_GT(system->secs, 1'577'836'800u);
}

TEST(TimeSource, EveryBuilderPathKeepsTheGivenSource) {
  TestClock clock;
  clock.now = 1'234'567;
  auto source = std::make_shared<const DefaultTimeProvider>(clock.clock());
  auto provider = default_provider();
  auto stage = [&] { return *client_config_builder_with_provider(provider, source); };

  auto plain = with_no_client_auth(with_root_store(stage(), RootCertStore{}));
  EXPECT_EQ(plain.time_source, source);
  auto custom = with_no_client_auth(with_custom_verifier(stage(), plain.server_verifier));
  EXPECT_EQ(custom.time_source, source);
  auto resolver = with_client_cert_resolver(with_root_store(stage(), RootCertStore{}),
                                            std::make_shared<FailResolveClientCert>());
  EXPECT_EQ(resolver.time_source, source);
  ASSERT_TRUE(plain.time_source->current_time());
  EXPECT_EQ(plain.time_source->current_time()->secs, 1'234'567u);

  // Without one, each configuration reads the system clock.
  auto defaulted = with_no_client_auth(with_root_store(*client_config_builder_with_provider(provider), RootCertStore{}));
  ASSERT_TRUE(defaulted.time_source);
  EXPECT_EQ(defaulted.time_source->debug_text(), "DefaultTimeProvider");
  EXPECT_TRUE(defaulted.time_source->current_time());
}

TEST(TimeSource, TicketLifetimeIsJudgedAtTheConfiguredTime) {
  TestClock clock;
  clock.now = 1'700'000'000;
  auto provider = default_provider();
  auto config = with_no_client_auth(with_root_store(
      *client_config_builder_with_provider(provider, std::make_shared<const DefaultTimeProvider>(clock.clock())),
      RootCertStore{}));

  StoredTls13Ticket ticket;
  ticket.age_add = 7;
  ticket.common.creation_time = *config.time_source->current_time();
  ticket.common.lifetime_secs = 7200;
  ticket.common.verifier = config.server_verifier;
  ticket.common.client_cert_resolver = config.client_cert_resolver;

  struct Case {
    std::uint64_t now;
    bool expired;
  };
  const Case cases[] = {
      {1'700'000'000 - 1, false},  // a clock set back before the ticket came
      {1'700'000'000, false},
      {1'700'000'000 + 7200, false},
      {1'700'000'000 + 7201, true},
      {~std::uint64_t{0}, true},
  };
  auto name = ServerName{*DnsName::parse("tickets.example")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    clock.now = c.now;
    // The cache itself never expires anything: the taker judges the age.
    config.resumption.session_store->session_cache_insert_tls13_ticket(name, ticket);
    auto taken = config.resumption.session_store->session_cache_take_tls13_ticket(name);
    ASSERT_TRUE(taken);
    auto now = config.time_source->current_time();
    ASSERT_TRUE(now);
    EXPECT_EQ(taken->common.expired_at(*now), c.expired);
    EXPECT_TRUE(session_compatible_config(taken->common, config.server_verifier, config.client_cert_resolver));
  }

  // A lifetime whose end lies past the largest time never ends.
  StoredSessionCommon late;
  late.creation_time = UnixTime{~std::uint64_t{0} - 5};
  late.lifetime_secs = 10;
  EXPECT_FALSE(late.expired_at(UnixTime{~std::uint64_t{0}}));

  // A stopped clock gives no time at all rather than a made-up one.
  clock.failing = true;
  EXPECT_FALSE(config.time_source->current_time());
}

}  // namespace
}  // namespace zelmio::tls
