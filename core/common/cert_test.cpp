// The engine's shared TLS set-up: the once-only provider installation, the
// built-in anchor table against the bundle it was made from, the system
// anchors with their SSL_CERT_FILE override, and the scrambled credential
// settings with keys and certificates the openssl command makes here.

#include "core/common/cert.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/settings.h"
#include "tls/client/config.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/test_support.h"

namespace zelmio::core::common {
namespace {

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ProviderOnce, AnEarlierProviderStaysInstalled) {
  auto mine = std::make_shared<const tls::CryptoProvider>(tls::crypto::default_crypto_provider());
  // The first installation takes it (and gives nothing back).
  ASSERT_EQ(tls::install_default_provider(mine), nullptr);
  install_default_provider_once();
  install_default_provider_once();
  EXPECT_EQ(tls::process_default_provider(), mine);
}

TEST(ProviderOnce, InstallsTheDefaultProviderOnce) {
  install_default_provider_once();
  auto first = tls::process_default_provider();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cipher_suites.size(), 9u);
  ASSERT_EQ(first->kx_groups.size(), 3u);
  EXPECT_EQ(first->kx_groups[0]->name(), tls::NamedGroup::X25519);
  install_default_provider_once();
  EXPECT_EQ(tls::process_default_provider(), first);
}

TEST(Anchors, TheBuiltInTableIsTheDistributionBundle) {
  unsetenv("SSL_CERT_FILE");
  auto builtin = builtin_root_store();
  // Debian's bundle holds well over a hundred public roots.
  EXPECT_GT(builtin.roots.size(), 100u);
  EXPECT_EQ(builtin.roots.size(), builtin_anchors().size());
  // Read at run time with the same parser, the bundle gives the same anchors.
  EXPECT_EQ(system_root_store().roots, builtin.roots);
  for (const auto& a : builtin.roots) {
    EXPECT_EQ(a.subject.front(), 0x30);
    EXPECT_EQ(a.subject_public_key_info.front(), 0x30);
  }
}

TEST(Anchors, SslCertFileReplacesTheSystemBundle) {
  tls::testing::ScratchDir dir("zelmio-roots");
  ASSERT_TRUE(dir.run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout a.key -subj /CN=a -days 2 "
      "-out a.pem 2>/dev/null && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout b.key "
      "-subj /CN=b -days 2 -out b.pem 2>/dev/null && cat a.pem b.pem > both.pem && echo junk > junk.pem"));
  setenv("SSL_CERT_FILE", (dir.path() / "both.pem").c_str(), 1);
  EXPECT_EQ(system_root_store().roots.size(), 2u);
  setenv("SSL_CERT_FILE", (dir.path() / "junk.pem").c_str(), 1);
  EXPECT_TRUE(system_root_store().roots.empty());
  setenv("SSL_CERT_FILE", (dir.path() / "missing.pem").c_str(), 1);
  EXPECT_TRUE(system_root_store().roots.empty());
  unsetenv("SSL_CERT_FILE");
}

class Credentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<tls::testing::ScratchDir>("zelmio-creds");
    ok_ = dir_->run(
        "set -e\n"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p8.pem\n"
        "openssl ec -in p8.pem -out sec1.pem 2>/dev/null\n"
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem 2>/dev/null\n"
        "openssl rsa -in rsa8.pem -traditional -out rsa1.pem 2>/dev/null\n"
        "openssl req -x509 -key p8.pem -subj /CN=client -days 2 -out cert.pem\n"
        "openssl req -x509 -key rsa8.pem -subj /CN=ca -days 2 -out ca.pem\n");
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string file(const std::string& name) { return text_of(dir_->file(name)); }
  static inline std::unique_ptr<tls::testing::ScratchDir> dir_;
  static inline bool ok_ = false;
};

TEST_F(Credentials, UnscrambleUndoesScrambleAndNamesWhatIsWrong) {
  std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (int mask : {0, 0x5a, 0xff}) {
    auto back = unscramble_pem(scramble_pem(pem, static_cast<std::uint8_t>(mask)), static_cast<std::uint8_t>(mask));
    ASSERT_TRUE(back);
    EXPECT_EQ(base::view(*back), pem);
  }
  auto not_base64 = unscramble_pem("not base64!", 0x5a);
  ASSERT_FALSE(not_base64);
  EXPECT_EQ(not_base64.error().rfind("Failed  certificate: ", 0), 0u) << not_base64.error();
  // 0xff ^ 0x5a is no UTF-8.
  auto not_utf8 = unscramble_pem(base::base64_encode(base::Bytes{0xff ^ 0x5a, 0x41}), 0x5a);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().rfind("Failed certificate: ", 0), 0u) << not_utf8.error();
}

TEST_F(Credentials, TheKeyIsThePkcs8SectionWhateverItsPlace) {
  ASSERT_TRUE(ok_);
  using F = tls::PrivateKeyFormat;
  struct Case {
    std::string pem;
    std::optional<F> want;
  };
  const std::string broken = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {file("rsa1.pem") + file("p8.pem"), F::Pkcs8},
      {file("p8.pem") + file("rsa1.pem"), F::Pkcs8},
      {file("cert.pem") + file("sec1.pem") + file("rsa1.pem"), F::Pkcs1},
      {file("cert.pem") + file("sec1.pem"), F::Sec1},
      // A section that does not decode ends each scan that reaches it: the
      // RSA key before it is still found, one after it is not.
      {file("rsa1.pem") + broken, F::Pkcs1},
      {broken + file("rsa1.pem"), std::nullopt},
      {file("cert.pem"), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = client_key_from_pem(c.pem);
    SCOPED_TRACE(c.pem.substr(0, 40));
    if (!c.want) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), "No valid private key found in PEM");
      continue;
    }
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->format, *c.want);
    auto loaded = tls::crypto::default_crypto_provider().key_provider->load_private_key(*key);
    EXPECT_TRUE(loaded) << loaded.error().display();
  }
}

TEST_F(Credentials, ChainsKeepOnlyCertificatesAndFailOnABrokenSection) {
  ASSERT_TRUE(ok_);
  auto chain = certificates_from_pem(file("cert.pem") + file("p8.pem") + file("ca.pem"));
  ASSERT_TRUE(chain) << chain.error();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(chain->front().front(), 0x30);
  auto broken = certificates_from_pem(file("cert.pem") + "-----BEGIN CERTIFICATE-----\n@@@@\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Failed to parse certificate PEM: ", 0), 0u) << broken.error();
}

TEST_F(Credentials, SettingsAreReadOnceAndShared) {
  ASSERT_TRUE(ok_);
  std::string json = std::string("{\"dns_credential_mask\":7,\"dns_client_key\":\"") +
                     scramble_pem(file("cert.pem") + file("p8.pem"), 7) + "\",\"dns_client_chain\":\"" +
                     scramble_pem(file("cert.pem"), 7) + "\",\"dns_extra_roots\":\"" + scramble_pem(file("ca.pem"), 7) +
                     "\"}";
  auto settings = base::Settings::parse(json);
  ASSERT_TRUE(settings);
  base::install_settings(*settings);
  auto key = load_client_key();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ((*key)->format, tls::PrivateKeyFormat::Pkcs8);
  auto chain = load_client_chain();
  ASSERT_TRUE(chain) << chain.error();
  EXPECT_EQ((*chain)->size(), 1u);
  auto roots = load_extra_roots();
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ((*roots)->size(), 1u);
  // Later calls share the first value, whatever the settings say now.
  base::install_settings(base::Settings{});
  EXPECT_EQ(load_client_key()->get(), key->get());
  EXPECT_EQ(load_extra_roots()->get(), roots->get());
}

TEST(CredentialsUnset, NoKeyIsConfiguredAndNoCertificatesAreListed) {
  base::install_settings(base::Settings{});
  auto key = load_client_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "No valid private key found in PEM");
  auto chain = load_client_chain();
  ASSERT_TRUE(chain);
  EXPECT_TRUE((*chain)->empty());
}

}  // namespace
}  // namespace zelmio::core::common
