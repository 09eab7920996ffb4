// Our TLS 1.2 client, through the stream adapter, against `openssl s_server`
// on loopback: full handshakes over each ECDHE suite with RSA and ECDSA
// certificates (the master secret both ends derived, the extended master
// secret in use), resumption by session id and by ticket, a server that asks
// for a client certificate in TLS 1.2 and TLS 1.3, with and without one
// configured, the exporter, a renegotiation request, a TLS 1.3-capable
// server that marks its TLS 1.2 answer as a downgrade, and the finite-field
// DHE key exchange over a test-only group.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/tls/openssl_test_util.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/crypto/test_support.h"

namespace zelmio::tests {
namespace {

using tls::CipherSuite;
using tls::NamedGroup;
using tls::ProtocolVersion;

// The tests start an `openssl s_server`, build a client config that pins its certificate, and let
// run_session drive the session coroutine over one connection and hand back an Outcome. session
// writes failures into Outcome.error as text instead of asserting, so tests that expect a refusal
// use the same path as those that expect success. Derived secrets are checked against the server's
// key log or its printed exporter value. For DHE, a copied provider is given a group and a suite
// defined here. The downgrade refusal runs its own coroutine, which connects through a relay that
// edits the ClientHello.
std::shared_ptr<tls::ClientConfig> tls12_config(const OpensslServer& server, bool with_tls13,
                                                std::vector<NamedGroup> groups = {}) {
  auto config = pinned_config(server.cert_der(), provider_with_groups(groups));
  // A null config is passed on as it is, so a caller has to test the result before it sets a field
  // on it.
  if (config) config->enabled_versions.tls13 = with_tls13;
  return config;
}

// What one connection left behind. The optionals stay empty when the handshake fails, so a
// comparison with an expected value fails too instead of meeting a default that happens to match.
// A later failure replaces an earlier text in error.
struct Outcome {
  std::string error;
  std::string reply;
  std::optional<ProtocolVersion> version;
  std::optional<CipherSuite> suite;
  std::optional<tls::HandshakeShape> shape;
  std::optional<NamedGroup> group;
  // Holds 20 bytes after a successful export and none after a refused one, so a size check tells
  // the two apart.
  base::Bytes exported;
};

// One connection: the handshake, "abc\n" sent, one line read back (typed on
// the server's console when it is given, reversed by -rev otherwise).
base::Task<void> session(std::shared_ptr<const tls::ClientConfig> config, std::uint16_t port, Outcome* out,
                         OpensslServer* console = nullptr) {
  auto stream = co_await connect_tls(config, port);
  if (!stream) {
    // A failed handshake sets error alone and leaves the other fields as they were built.
    out->error = stream.error().display();
    co_return;
  }
  auto& conn = stream->connection();
  out->version = conn.common().version;
  if (auto s = conn.common().suite) out->suite = s->suite();
  out->shape = conn.data().handshake_shape;
  out->group = conn.data().kx_group;
  // The exporter fills the span it is given, so the length is set first; 20 has to equal the
  // server's -keymatexportlen. The label must match too, and nullopt stands for no context, which
  // in TLS 1.2 yields other bytes than an empty context would.
  out->exported.resize(20);
  if (!conn.export_keying_material(out->exported, base::as_bytes("EXPERIMENTAL-zelmio"), std::nullopt)) {
    out->exported.clear();
  }
  auto sent = co_await write_text(*stream, "abc\n");
  // A failed write does not end the session: the read still runs, and if it fails as well its text
  // takes the place of this one.
  if (!sent) out->error = sent.error().display();
  if (console) console->type("cba\n");
  // -rev reverses the characters but leaves the newline at the end, so "abc\n" comes back as
  // "cba\n". The console types the same text, which lets tests in either mode expect one reply.
  auto got = co_await read_until(*stream, "\n");
  if (got) out->reply = *got;
  else out->error = got.error().display();
  (void)co_await stream->shutdown();
}

// Runs one session to its end and returns what it recorded. The check is an EXPECT because gtest's
// ASSERT macros need a void function; a run that did not finish is thus marked as a failure while
// the partial Outcome still goes back. The coroutine writes into the local through a pointer, so
// it must not be used once this function has returned.
Outcome run_session(std::shared_ptr<const tls::ClientConfig> config, OpensslServer& server, bool console = false) {
  Outcome out;
  EXPECT_TRUE(run_bounded(session(std::move(config), server.port(), &out, console ? &server : nullptr)));
  return out;
}

// ---- full handshakes -----------------------------------------------------------------

struct SuiteCase {
  const char* name;
  // The kind of server certificate, which has to suit the suite: an ECDHE-ECDSA suite needs "ec"
  // and an ECDHE-RSA suite needs "rsa".
  const char* key;
  const char* openssl_suite;
  // OpenSSL's name for the group; client_group has to name the same one, since the test compares
  // it with what the client reports. The same holds for openssl_suite and suite.
  const char* server_group;
  NamedGroup client_group;
  CipherSuite suite;
};

class Tls12FullHandshake : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(Tls12FullHandshake, EchoesDataAndDerivesTheServersMasterSecret) {
  const SuiteCase& c = GetParam();
  // The server is held to one suite and one group, so the outcome is fixed although the client
  // offers more. The final true asks for the key log that is read at the end of the test.
  auto server = start_server(
      {c.key, {"-rev", "-tls1_2", "-cipher", c.openssl_suite, "-groups", c.server_group}, true});
  ASSERT_TRUE(server);
  // TLS 1.3 stays offered: a TLS 1.2-only server answers without a
  // downgrade mark. Every group is offered (an ECDSA certificate's curve
  // must be among them); the server's list makes the choice.
  auto config = tls12_config(*server, true);
  ASSERT_TRUE(config);
  // With this set a handshake without the extension fails, so success alone shows that the
  // extended master secret was in use.
  config->require_extended_master_secret = true;
  auto keys = std::make_shared<RecordingKeyLog>();
  config->key_log = keys;

  Outcome out = run_session(config, *server);
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.reply, "cba\n");
  EXPECT_EQ(out.version, ProtocolVersion::Tls12);
  EXPECT_EQ(out.suite, c.suite);
  EXPECT_EQ(out.shape, tls::HandshakeShape::Full);
  EXPECT_EQ(out.group, c.client_group);

  auto ours = keys->lines();
  // A full TLS 1.2 handshake logs a single line, with the client random and the master secret. The
  // count is asserted because the checks below index the first element.
  ASSERT_EQ(ours.size(), 1u);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the line
  // has this prefix.
  EXPECT_EQ(ours[0].rfind("CLIENT_RANDOM ", 0), 0u);
  // The label with its space is 14 characters long, so substr(14) leaves the random and the
  // secret. The label has to go because the server's text is lowered and would no longer contain
  // it in capitals. Our hex is compared unchanged and therefore has to be in lower case.
  EXPECT_NE(lower(file_text(server->keylog_path())).find(ours[0].substr(14)), std::string::npos)
      << ours[0] << "\n" << file_text(server->keylog_path());
}

// The six rows pair both certificate types with three ciphers, and each group appears once per
// certificate type. The generator's names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SuitesAndKeys, Tls12FullHandshake,
    ::testing::Values(
        SuiteCase{"EcdsaAes128", "ec", "ECDHE-ECDSA-AES128-GCM-SHA256", "X25519", NamedGroup::X25519,
                  CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256},
        SuiteCase{"EcdsaAes256", "ec", "ECDHE-ECDSA-AES256-GCM-SHA384", "P-384", NamedGroup::secp384r1,
                  CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384},
        SuiteCase{"EcdsaChacha", "ec", "ECDHE-ECDSA-CHACHA20-POLY1305", "P-256", NamedGroup::secp256r1,
                  CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256},
        SuiteCase{"RsaAes128", "rsa", "ECDHE-RSA-AES128-GCM-SHA256", "P-256", NamedGroup::secp256r1,
                  CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256},
        SuiteCase{"RsaAes256", "rsa", "ECDHE-RSA-AES256-GCM-SHA384", "X25519", NamedGroup::X25519,
                  CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384},
        SuiteCase{"RsaChacha", "rsa", "ECDHE-RSA-CHACHA20-POLY1305", "P-384", NamedGroup::secp384r1,
                  CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tls12Openssl, ExporterAgreesWithTheServer) {
  // Label and length repeat what session asks for. Without -rev the server prints what it receives
  // and takes its answer from the console, hence the true passed to run_session.
  auto server = start_server(
      {"ec", {"-tls1_2", "-keymatexport", "EXPERIMENTAL-zelmio", "-keymatexportlen", "20"}, false});
  ASSERT_TRUE(server);
  Outcome out = run_session(tls12_config(*server, false), *server, true);
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.reply, "cba\n");
  ASSERT_EQ(out.exported.size(), 20u);
  std::string upper_hex = base::hex_encode(out.exported);
  // s_server prints the value in capitals, 40 digits for 20 bytes. The lambda takes unsigned char
  // because toupper is undefined for a negative char.
  std::transform(upper_hex.begin(), upper_hex.end(), upper_hex.begin(), [](unsigned char ch) { return std::toupper(ch); });
  EXPECT_TRUE(server_printed(*server, "Keying material: " + upper_hex)) << server->log();
}

// A server without the extended master secret (switched off through its
// configuration file): refused when we require it, used without otherwise.
TEST(Tls12Openssl, ExtendedMasterSecretRequiredOnlyWhenConfigured) {
  tls::testing::ScratchDir dir("zelmio-ems");
  // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The file is
  // a chain: openssl_conf names [init], that names [ssl], and its system_default names [sd], whose
  // leading minus switches the option off.
  ASSERT_TRUE(dir.run("printf \"openssl_conf = init\\n[init]\\nssl_conf = ssl\\n[ssl]\\nsystem_default = sd\\n"
                      "[sd]\\nOptions = -ExtendedMasterSecret\\n\" > openssl.cnf"));
  // OPENSSL_CONF is handed over with the server's own settings and points at the file just
  // written; `dir` has to be alive while the server starts and reads it.
  auto server = start_server(
      {"ec", {"-rev", "-tls1_2"}, false, {"OPENSSL_CONF=" + (dir.path() / "openssl.cnf").string()}});
  ASSERT_TRUE(server);
  auto plain = tls12_config(*server, false);
  Outcome ok = run_session(plain, *server);
  EXPECT_EQ(ok.error, "") << server->log();
  EXPECT_EQ(ok.reply, "cba\n");

  // Both connections go to the same server, so only this client setting can explain the different
  // result.
  auto strict = tls12_config(*server, false);
  strict->require_extended_master_secret = true;
  Outcome refused = run_session(strict, *server);
  EXPECT_NE(refused.error.find("ExtendedMasterSecretExtensionRequired"), std::string::npos) << refused.error;
}

// ---- finite-field DHE ----------------------------------------------------------------------

// No provider of the library offers a finite-field group, so the DHE branch
// of the handshake meets a real server through this one: RFC 7919's
// ffdhe2048 by libcrypto, with a DHE suite made from the provider's
// ECDHE-RSA AES-128-GCM record.
struct EvpKey {
  EVP_PKEY* key = nullptr;
  explicit EvpKey(EVP_PKEY* k = nullptr) : key(k) {}
  // The source is left null, and EVP_PKEY_free ignores null, so the key is freed once however
  // often it moves. Declaring this constructor also rules out copies, which would free the same
  // key twice.
  EvpKey(EvpKey&& o) noexcept : key(std::exchange(o.key, nullptr)) {}
  EvpKey& operator=(EvpKey&&) = delete;
  ~EvpKey() { EVP_PKEY_free(key); }
};

// Reads a numeric parameter of a key as big-endian bytes, or returns none when the key lacks it.
// With pad_to 0 the result is as short as the number allows; otherwise zeros fill it from the
// left, so 5 with pad_to 4 gives 00 00 00 05. A pad_to other than 0 must not be shorter than the
// number.
base::Bytes bn_param(const EVP_PKEY* key, const char* name, std::size_t pad_to = 0) {
  // Starting from null makes libcrypto allocate the number, which this function then has to free.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  base::Bytes out(pad_to ? pad_to : static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// The prime has 2048 bits, and 2048 / 8 = 256 bytes.
constexpr std::size_t kFfdhe2048Len = 256;

// One side of a single exchange: it owns the private key from Ffdhe2048::start until the peer's
// value comes in. The public value is kept as bytes of its own because public_key() returns a
// view, which is valid only while this object lives.
class Ffdhe2048Exchange final : public tls::ActiveKeyExchange {
 public:
  explicit Ffdhe2048Exchange(EvpKey key) : key_(std::move(key)) {
    // About one public value in 256 begins with a zero byte; padding keeps the length at 256 for
    // those as well.
    public_ = bn_param(key_.key, OSSL_PKEY_PARAM_PUB_KEY, kFfdhe2048Len);
  }
  // The peer sends a bare number, so a full public key is first rebuilt from it and the group's
  // name, and then the secret is derived. A failure in either half ends in the same
  // InvalidKeyShare error.
  tls::TlsResult<tls::KxSecret> complete(base::ByteView peer) override {
    auto refused = [] { return tls::tls_fail(tls::TlsError::peer_misbehaved(tls::PeerMisbehaved::InvalidKeyShare)); };
    BIGNUM* y = BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "ffdhe2048", 0);
    // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param copies it, so y
    // must not be freed before that call.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* raw_peer = nullptr;
    bool built = EVP_PKEY_fromdata_init(from) == 1 &&
                 EVP_PKEY_fromdata(from, &raw_peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Ownership is taken before the result is looked at, so the early return below frees the key
    // as well; after a failure it may simply be null.
    EvpKey peer_key(raw_peer);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(y);
    if (!built) return refused();
    // Padded to the prime's length: the TLS 1.2 path strips the zeros.
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.key, nullptr);
    // Goes in as the room available and comes out as the number of bytes written.
    std::size_t len = kFfdhe2048Len;
    base::Bytes secret(len);
    // The order is fixed: init comes first, then padding and peer, then the derivation. Setting
    // the peer also validates its value by default, so a public value of 1 is refused.
    bool ok = EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_CTX_set_dh_pad(derive, 1) == 1 &&
              EVP_PKEY_derive_set_peer(derive, peer_key.key) == 1 &&
              EVP_PKEY_derive(derive, secret.data(), &len) == 1;
    EVP_PKEY_CTX_free(derive);
    if (!ok) return refused();
    secret.resize(len);
    return tls::KxSecret(std::move(secret));
  }
  base::ByteView public_key() const override { return public_; }
  bool is_finite_field() const override { return true; }
  NamedGroup group() const override { return NamedGroup::FFDHE2048; }

 private:
  EvpKey key_;
  base::Bytes public_;
};

// The group as the provider sees it: a factory of exchanges that also knows its prime and
// generator.
class Ffdhe2048 final : public tls::SupportedKxGroup {
 public:
  Ffdhe2048() {
    // A throwaway key supplies the prime and generator, which spares writing the constants out. If
    // generation fails here the parameters stay empty, and start() reports the error when it fails
    // in turn.
    if (auto key = generate()) params_ = {bn_param(key->key, OSSL_PKEY_PARAM_FFC_P), bn_param(key->key, OSSL_PKEY_PARAM_FFC_G)};
  }
  std::string debug_text() const override { return "Ffdhe2048"; }
  tls::TlsResult<std::unique_ptr<tls::ActiveKeyExchange>> start() const override {
    // A new key pair is made for each exchange, so no two handshakes share a private value.
    auto key = generate();
    if (!key) return tls::tls_fail(tls::TlsError::general("ffdhe2048 key generation failed"));
    return std::make_unique<Ffdhe2048Exchange>(std::move(*key));
  }
  bool is_finite_field() const override { return true; }
  // In TLS 1.2 a DHE server sends its prime and generator instead of a group name, so these values
  // are what the client can recognise the group by.
  std::optional<tls::FiniteFieldParams> finite_field_params() const override { return params_; }
  NamedGroup name() const override { return NamedGroup::FFDHE2048; }
  bool fips() const override { return false; }
  bool usable_for_version(ProtocolVersion version) const override { return version == ProtocolVersion::Tls12; }

 private:
  static std::optional<EvpKey> generate() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    // The cast is needed because the call takes a non-const pointer, though the name is only read.
    // A size of 0 makes OpenSSL measure the string, and the end marker closes the list.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, params) == 1 &&
              EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return EvpKey(key);
  }
  tls::FiniteFieldParams params_;
};

constexpr auto kDheRsaAes128 = static_cast<CipherSuite>(0x009e);  // TLS_DHE_RSA_WITH_AES_128_GCM_SHA256

std::shared_ptr<const tls::CryptoProvider> provider_with_dhe() {
  // The provider stores the address of this record, so it has to outlive every provider built
  // here; a function-local static does, and is filled only once. Copying the ECDHE-RSA record
  // keeps its remaining settings, and just the number and the key exchange are replaced.
  static const tls::Tls12CipherSuite dhe_suite = [] {
    tls::Tls12CipherSuite suite;
    for (const auto& s : tls::crypto::default_crypto_provider().cipher_suites) {
      if (s.tls12() && s.suite() == CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256) suite = *s.tls12();
    }
    suite.suite = kDheRsaAes128;
    suite.kx = tls::KeyExchangeAlgorithm::DHE;
    return suite;
  }();
  // The additions go into a copy, so the provider that the helper returned is not changed.
  auto provider = std::make_shared<tls::CryptoProvider>(*provider_with_groups({}));
  provider->cipher_suites.push_back(&dhe_suite);
  provider->kx_groups.push_back(std::make_shared<Ffdhe2048>());
  return provider;
}

TEST(Tls12Openssl, DheHandshakeFindsTheServersGroupByItsParameters) {
  struct Case {
    const char* name;
    const char* server_group;
    bool succeeds;
  };
  // The first server sends the prime our group holds, so the lookup finds it. The ffdhe3072 prime
  // equals none we know, and the client has to refuse it instead of computing with parameters it
  // did not offer.
  for (const Case& c : {Case{"ffdhe2048", "ffdhe2048", true}, Case{"unoffered ffdhe3072", "ffdhe3072", false}}) {
    SCOPED_TRACE(c.name);
    tls::testing::ScratchDir dir("zelmio-dhe");
    // -genparam writes the group's parameters alone, without a key; s_server takes them through
    // -dhparam in place of a choice of its own.
    ASSERT_TRUE(dir.run(std::string("openssl genpkey -genparam -algorithm DH -pkeyopt group:") + c.server_group +
                        " -out dh.pem 2>/dev/null"));
    auto server = start_server({"rsa",
                                {"-rev", "-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-dhparam",
                                 (dir.path() / "dh.pem").string()},
                                true});
    ASSERT_TRUE(server);
    auto config = pinned_config(server->cert_der(), provider_with_dhe());
    ASSERT_TRUE(config);
    config->enabled_versions.tls13 = false;
    auto keys = std::make_shared<RecordingKeyLog>();
    config->key_log = keys;

    Outcome out = run_session(config, *server);
    // The refused case has no reply or master secret to compare, so it stops after the error text.
    if (!c.succeeds) {
      EXPECT_NE(out.error.find("SelectedUnofferedKxGroup"), std::string::npos) << out.error;
      continue;
    }
    EXPECT_EQ(out.error, "") << server->log();
    EXPECT_EQ(out.reply, "cba\n");
    EXPECT_EQ(out.suite, kDheRsaAes128);
    EXPECT_EQ(out.group, NamedGroup::FFDHE2048);
    auto ours = keys->lines();
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_NE(lower(file_text(server->keylog_path())).find(ours[0].substr(14)), std::string::npos)
        << ours[0] << "\n" << file_text(server->keylog_path());
  }
}

// ---- resumption ------------------------------------------------------------------------

TEST(Tls12Openssl, ResumesBySessionIdAndByTicket) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Both servers may resume; -no_ticket leaves the session id as the only means.
  for (const Case& c : {Case{"ticket", {"-rev", "-tls1_2"}}, Case{"session id", {"-rev", "-tls1_2", "-no_ticket"}}}) {
    SCOPED_TRACE(c.name);
    auto server = start_server({"ec", c.args, false});
    ASSERT_TRUE(server);
    auto config = tls12_config(*server, true);
    // Both runs must use the same config, because the session is kept in its store.
    Outcome first = run_session(config, *server);
    EXPECT_EQ(first.error, "") << server->log();
    EXPECT_EQ(first.shape, tls::HandshakeShape::Full);
    // The lookup goes by server name, so this has to be the name the connection was made with.
    auto stored = config->resumption.session_store->session_cache_tls12_session(localhost_name());
    ASSERT_TRUE(stored);
    bool has_ticket = stored->common.ticket && !stored->common.ticket->empty();
    // The number of arguments tells the cases apart: two for tickets, three with -no_ticket.
    // Another argument in either row would upset this check.
    EXPECT_EQ(has_ticket, c.args.size() == 2);
    EXPECT_TRUE(stored->extended_ms);

    Outcome second = run_session(config, *server);
    EXPECT_EQ(second.error, "") << server->log();
    EXPECT_EQ(second.shape, tls::HandshakeShape::Resumed);
    EXPECT_EQ(second.reply, "cba\n");
  }
}

// ---- client certificates -------------------------------------------------------------------

struct ClientKey {
  std::vector<base::Bytes> chain;
  tls::PrivateKeyDocument key;
};

// A self-signed client certificate and its PKCS#8 key, made by the openssl
// command in `dir`; cert.pem there is what the server trusts.
std::optional<ClientKey> make_client_key(const tls::testing::ScratchDir& dir, const std::string& key_kind) {
  // Kinds other than "rsa" and "ed25519" give a P-384 key. The text is pasted in after -newkey,
  // which is why the EC form can bring its own -pkeyopt along.
  std::string newkey = key_kind == "rsa" ? "rsa:2048" : key_kind == "ed25519" ? "ed25519" : "ec -pkeyopt ec_paramgen_curve:P-384";
  // The commands are joined by &&, so one failure fails the whole run. The last two turn the PEM
  // files into the DER forms the client is given, with the key as unencrypted PKCS#8.
  if (!dir.run("openssl req -x509 -newkey " + newkey +
               " -nodes -days 1 -subj /CN=zelmio-client -keyout key.pem -out cert.pem 2>/dev/null && "
               "openssl x509 -in cert.pem -outform DER -out cert.der && "
               "openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.der")) {
    return std::nullopt;
  }
  ClientKey out;
  out.chain.push_back(dir.file("cert.der"));
  out.key = tls::PrivateKeyDocument{tls::PrivateKeyFormat::Pkcs8, base::SecretBytes(dir.file("key.der"))};
  return out;
}

// Builds the config stage by stage, since the client's certificate is a step of the builder:
// provider, then verifier, then client authentication. Each stage is moved into the next and must
// not be used again. Null means that a stage failed.
std::shared_ptr<tls::ClientConfig> config_with_client_key(const OpensslServer& server, bool tls13,
                                                          std::optional<ClientKey> key) {
  auto provider = provider_with_groups({});
  auto stage = tls::client_config_builder_with_provider(provider);
  if (!stage) return nullptr;
  auto verifier = std::make_shared<PinnedLeafVerifier>(server.cert_der(), provider->signature_verification_algorithms);
  auto needs_auth = tls::with_custom_verifier(std::move(*stage), std::move(verifier));
  std::shared_ptr<tls::ClientConfig> config;
  if (key) {
    auto built = tls::with_client_cert(std::move(needs_auth), std::move(key->chain), std::move(key->key));
    if (!built) return nullptr;
    config = std::make_shared<tls::ClientConfig>(std::move(*built));
  } else {
    config = std::make_shared<tls::ClientConfig>(tls::with_no_client_auth(std::move(needs_auth)));
  }
  // TLS 1.2 stays enabled in the TLS 1.3 cases too; there the server's -tls1_3 settles the
  // version.
  config->enabled_versions = {true, tls13};
  return config;
}

struct ClientAuthCase {
  const char* name;
  bool tls13;
  const char* key;  // empty: no certificate configured
  // Chooses -Verify, which ends the handshake when no certificate comes, over -verify, which only
  // asks for one.
  bool required;
  bool succeeds;
};

class ClientAuthentication : public ::testing::TestWithParam<ClientAuthCase> {};

TEST_P(ClientAuthentication, AnswersTheServersRequest) {
  const ClientAuthCase& c = GetParam();
  tls::testing::ScratchDir dir("zelmio-client-key");
  std::optional<ClientKey> key;
  // A certificate is made even when the client will not have one, because the server needs a file
  // for -CAfile. The kind does not matter then, so "ec" is used.
  std::string key_kind = *c.key ? c.key : "ec";
  auto made = make_client_key(dir, key_kind);
  ASSERT_TRUE(made);
  if (*c.key) key = std::move(made);
  // The "1" is the verification depth. -verify_return_error makes a certificate that fails the
  // check end the handshake, where s_server would otherwise report it and carry on.
  std::vector<std::string> args{c.tls13 ? "-tls1_3" : "-tls1_2", c.required ? "-Verify" : "-verify", "1",
                                "-verify_return_error", "-CAfile", (dir.path() / "cert.pem").string()};
  auto server = start_server({"ec", args, false});
  ASSERT_TRUE(server);
  auto config = config_with_client_key(*server, c.tls13, std::move(key));
  ASSERT_TRUE(config);
  Outcome out = run_session(config, *server, true);
  if (c.succeeds) {
    EXPECT_EQ(out.error, "") << server->log();
    EXPECT_EQ(out.reply, "cba\n");
    EXPECT_TRUE(server_printed(*server, "abc\n")) << server->log();
    if (*c.key) EXPECT_TRUE(server_printed(*server, "CN = zelmio-client")) << server->log();
    else EXPECT_EQ(server->log().find("Client certificate"), std::string::npos) << server->log();
  } else {
    // No particular text is expected, because the moment differs: in TLS 1.3 the client finishes
    // its handshake before the server judges the certificate, so the refusal may show up only in a
    // later write or read.
    EXPECT_NE(out.error, "") << server->log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    VersionsAndKeys, ClientAuthentication,
    ::testing::Values(ClientAuthCase{"Tls12Ecdsa", false, "ec", true, true},
                      ClientAuthCase{"Tls12Rsa", false, "rsa", true, true},
                      ClientAuthCase{"Tls12Ed25519", false, "ed25519", true, true},
                      ClientAuthCase{"Tls13Ecdsa", true, "ec", true, true},
                      ClientAuthCase{"Tls13Rsa", true, "rsa", true, true},
                      ClientAuthCase{"Tls12NoneOptional", false, "", false, true},
                      ClientAuthCase{"Tls13NoneOptional", true, "", false, true},
                      ClientAuthCase{"Tls12NoneRequired", false, "", true, false},
                      ClientAuthCase{"Tls13NoneRequired", true, "", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- renegotiation and the downgrade mark -------------------------------------------------

// "r" on the console sends a HelloRequest: we decline with a warning and
// the connection goes on.
TEST(Tls12Openssl, RenegotiationRequestIsDeclinedAndDataFlowsOn) {
  auto server = start_server({"ec", {"-tls1_2"}, false});
  ASSERT_TRUE(server);
  auto config = tls12_config(*server, false);
  std::string error, reply;
  // The coroutine reaches the captured variables through the lambda object, so the lambda is named
  // and outlives the run; a temporary could be gone at the first resumption.
  auto task = [&]() -> base::Task<void> {
    auto stream = co_await connect_tls(config, server->port());
    if (!stream) {
      error = stream.error().display();
      co_return;
    }
    server->type("r\n");
    // Waiting here puts the HelloRequest ahead of the typed line, so the read below has to deal
    // with it before it gets to the data.
    server_printed(*server, "SSL_renegotiate -> 1");
    server->type("still here\n");
    auto got = co_await read_until(*stream, "\n");
    if (got) reply = *got;
    else error = got.error().display();
    (void)co_await stream->shutdown();
  };
  ASSERT_TRUE(run_bounded(task()));
  EXPECT_EQ(error, "") << server->log();
  EXPECT_EQ(reply, "still here\n");
}

// A server that can speak TLS 1.3 marks a TLS 1.2 answer as a downgrade. A
// client that offered only TLS 1.2 goes on; the mark only matters to a
// client that offered TLS 1.3 (next test).
TEST(Tls12Openssl, DowngradeMarkAcceptedWhenWeOfferOnlyTls12) {
  // Without -tls1_2 the server supports TLS 1.3 as well, which is what makes it mark its answer.
  auto server = start_server({"ec", {"-rev"}, false});
  ASSERT_TRUE(server);
  Outcome out = run_session(tls12_config(*server, false), *server);
  EXPECT_EQ(out.error, "") << server->log();
  EXPECT_EQ(out.version, ProtocolVersion::Tls12);
  EXPECT_EQ(out.reply, "cba\n");
}

// A relay between us and a TLS 1.3-capable s_server that hides our
// supported_versions extension (its type is renamed to an unknown one), so
// the server answers with TLS 1.2 and marks its random as a downgrade.
base::Task<void> hiding_relay(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t server_port) {
  namespace asio = boost::asio;
  using asio::as_tuple;
  using asio::use_awaitable;
  // as_tuple hands errors back as values, so a failed step ends the relay with a plain return
  // instead of an exception.
  auto [ae, client] = co_await acceptor.async_accept(as_tuple(use_awaitable));
  if (ae) co_return;
  asio::ip::tcp::socket server(client.get_executor());
  asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), server_port);
  auto [ce] = co_await server.async_connect(target, as_tuple(use_awaitable));
  if (ce) co_return;
  base::Bytes hello(5);
  auto [he, hn] = co_await asio::async_read(client, asio::buffer(hello), as_tuple(use_awaitable));
  if (he) co_return;
  // A record starts with five header bytes, the last two being the body length, high byte first:
  // 0x02 0x10 gives 528, so 533 bytes in all. The ClientHello is expected to fit in this one
  // record.
  hello.resize(5 + static_cast<std::size_t>(hello[3] << 8 | hello[4]));
  auto [be, bn] = co_await asio::async_read(client, asio::buffer(hello.data() + 5, hello.size() - 5),
                                            as_tuple(use_awaitable));
  if (be) co_return;
  const base::Bytes offer{0x00, 0x2b, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03};
  // The search covers the whole extension, not just its type, so that two equal bytes in the
  // random or in a key share are not renamed by chance. If our client wrote it differently, the
  // relay would stop here and the test would see another error.
  auto at = std::search(hello.begin(), hello.end(), offer.begin(), offer.end());
  if (at == hello.end()) co_return;
  // Only the type changes, so the lengths around it still hold, and a server skips extensions it
  // does not know. The two ends now disagree on the transcript, but the client meets the mark
  // before any Finished could show that.
  at[0] = 0xfa;
  at[1] = 0xfa;
  auto [we, wn] = co_await asio::async_write(server, asio::buffer(hello), as_tuple(use_awaitable));
  if (we) co_return;
  // The server's answer back to us, until either side ends.
  std::uint8_t buf[4096];
  // Data flows only from server to client from here on. That is enough, as the client is expected
  // to give up on the server's first answer.
  while (true) {
    auto [re, n] = co_await server.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (re || n == 0) break;
    auto [e2, n2] = co_await asio::async_write(client, asio::buffer(buf, n), as_tuple(use_awaitable));
    if (e2) break;
  }
}

TEST(Tls12Openssl, DowngradeMarkRefusedWhenWeOfferedTls13) {
  auto server = start_server({"ec", {"-rev"}, false});
  ASSERT_TRUE(server);
  auto config = tls12_config(*server, true);
  std::string error;
  auto task = [&]() -> base::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose a free one. The acceptor is listening before the client
    // connects, so the connection can wait in the queue even if the relay has not run yet.
    boost::asio::ip::tcp::acceptor acceptor(executor, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::co_spawn(executor, hiding_relay(acceptor, server->port()), boost::asio::detached);
    auto stream = co_await connect_tls(config, acceptor.local_endpoint().port());
    // An unexpected success leaves the text empty, and the search for the error name then fails.
    error = stream ? "" : stream.error().display();
    // The relay would wait on the server for as long as it keeps the line.
    static_cast<boost::asio::io_context&>(executor.context()).stop();
  };
  ASSERT_TRUE(run_bounded(task()));
  EXPECT_NE(error.find("AttemptedDowngradeToTls12WhenTls13IsSupported"), std::string::npos) << error;
}

}  // namespace
}  // namespace zelmio::tests
