// The encrypted ClientHello against a scripted TLS 1.3 server that holds an
// ECH key: it opens the outer hello with HPKE, rebuilds the inner hello from
// the compressed extensions at the wire level, and answers it with the
// acceptance signal (in the ServerHello random or a HelloRetryRequest); or it
// ignores the offer, answers the outer hello for the public name and offers
// retry configurations. Then GREASE, which looks like an offer and is none.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tls/fake_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/client/ech.h"
#include "tls/crypto/hpke.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tests {
namespace {

namespace msgs = tls::msgs;
namespace crypto = tls::crypto;
using tls::EchOutcome;
using tls::ExtensionType;
using tls::PeerMisbehaved;
using tls::TlsError;
using Server = FakeTls13Server;

// The one suite used throughout: the server's key is made for it, the client is told to pick it,
// and the GREASE offer imitates it, so the size checks in the tests (32-byte enc, 16-byte tag) all
// follow from it.
const crypto::HpkeSuite kSuite{tls::HpkeKem::DHKEM_X25519_HKDF_SHA256,
                               {tls::HpkeKdf::HKDF_SHA256, tls::HpkeAead::AES_128_GCM}};

// Big-endian read: the bytes fe 0d give 0xfe0d. It needs at + 1 to lie inside b.
std::uint16_t be16(base::ByteView b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
// Writes the low 16 bits, high byte first, so 300 becomes 1, 44. Anything above 65535 would lose
// its upper bits.
void put16(base::Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A ClientHello body cut at the wire level, independent of the library's
// decoder: what precedes the extensions, and each extension's type and body.
struct WireHello {
  // Two bytes of version, then the 32-byte random, which is why the random is taken from offset 2
  // later on.
  base::Bytes version_random;  // 34 bytes
  base::Bytes session_id;
  // Kept as one raw run, because message() has to give back these bytes exactly and nothing here
  // looks inside them.
  base::Bytes suites_and_compressions;  // with their length prefixes
  // In wire order, duplicates included. The order matters because the rebuilt message goes into
  // the transcript hash, and both ends must hash the same bytes.
  std::vector<std::pair<std::uint16_t, base::Bytes>> extensions;
  std::size_t length = 0;  // bytes the hello took (padding follows)

  // Gives the first extension of that type, or null when there is none. The pointer leads into
  // this hello's own list, so it lasts only as long as that list is left alone.
  const base::Bytes* find(std::uint16_t type) const {
    for (const auto& [t, body] : extensions) {
      if (t == type) return &body;
    }
    return nullptr;
  }
  // Writes the parts back as a full handshake message. Lengths are computed afresh from the parts,
  // so a changed session id or extension list comes out consistent, and padding that followed the
  // hello is not carried over.
  base::Bytes message() const {
    base::Bytes body = version_random;
    body.push_back(static_cast<std::uint8_t>(session_id.size()));
    body.insert(body.end(), session_id.begin(), session_id.end());
    body.insert(body.end(), suites_and_compressions.begin(), suites_and_compressions.end());
    base::Bytes block;
    for (const auto& [t, b] : extensions) {
      put16(block, t);
      put16(block, b.size());
      block.insert(block.end(), b.begin(), b.end());
    }
    put16(body, block.size());
    body.insert(body.end(), block.begin(), block.end());
    // Handshake header: type 1 for ClientHello, then a 24-bit length whose top byte is fixed at
    // zero, so the body has to stay below 65536 bytes. A body of 300 bytes gives 1, 0, 1, 44.
    base::Bytes out{1, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// Takes the body without the 4-byte handshake header, which is also the form the decrypted inner
// hello has. Bytes after the extensions are no error here: `length` tells the caller where the
// hello ended, and the caller judges the rest.
std::optional<WireHello> cut_hello(base::ByteView body) {
  WireHello h;
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= body.size(); };
  // 34 bytes of version and random, plus the length byte of the session id.
  if (!need(35)) return std::nullopt;
  h.version_random.assign(body.begin(), body.begin() + 34);
  at = 34;
  std::size_t sid = body[at++];
  // The extra 2 cover the length of the cipher suite list, which is read right after the session
  // id.
  if (!need(sid + 2)) return std::nullopt;
  h.session_id.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + sid));
  at += sid;
  std::size_t start = at;
  // Steps over the cipher suites with their 2-byte length: a list of 6 bytes moves `at` by 8. The
  // compression methods below have a length of one byte instead.
  at += 2 + be16(body, at);
  if (!need(1)) return std::nullopt;
  at += 1 + body[at];
  if (!need(2)) return std::nullopt;
  h.suites_and_compressions.assign(body.begin() + static_cast<std::ptrdiff_t>(start),
                                   body.begin() + static_cast<std::ptrdiff_t>(at));
  // The end is worked out while `at` still points at the block's length field; with 100 bytes of
  // extensions it lies 102 bytes further on.
  std::size_t end = at + 2 + be16(body, at);
  at += 2;
  if (end > body.size()) return std::nullopt;
  while (at < end) {
    std::uint16_t type = be16(body, at);
    std::size_t len = be16(body, at + 2);
    at += 4;
    h.extensions.push_back({type, base::Bytes(body.begin() + static_cast<std::ptrdiff_t>(at),
                                              body.begin() + static_cast<std::ptrdiff_t>(at + len))});
    at += len;
  }
  h.length = end;
  return h;
}

// The server side of ECH: its key and the configuration it publishes.
struct EchServer {
  // The lookup result is dereferenced directly, so kSuite has to be one that the library
  // implements.
  crypto::Hpke hpke = *crypto::Hpke::find(kSuite);
  crypto::HpkeKeyPair keys;
  // A placeholder until the constructor has a public key to publish.
  msgs::EchConfig config{tls::EchVersion::V18, base::Bytes{}};
  // Null until the first hello is opened, then kept. An HPKE context counts the messages it has
  // opened, so the second hello of a retry can be decrypted only by this same object.
  std::unique_ptr<crypto::HpkeContext> opener;
  // Set by each successful open() and read by confirmation(), so a hello has to be opened before
  // any acceptance signal can be computed.
  base::Bytes inner_random;

  // The keys come first because the configuration carries the public one. The config id 0x42 and
  // the name public.test are what the tests later look for in the outer hello.
  explicit EchServer(std::uint8_t max_name_length = 0) {
    auto provider = tls::crypto::default_crypto_provider();
    keys = std::move(*hpke.generate_key_pair(*provider.secure_random));
    msgs::EchConfigContents contents{msgs::HpkeKeyConfig{0x42, kSuite.kem, keys.public_key, {kSuite.sym}},
                                     max_name_length, *tls::DnsName::parse("public.test"), {}};
    config = msgs::EchConfig{tls::EchVersion::V18, std::move(contents)};
  }
  tls::EchEnabled enabled() const { return {config, kSuite}; }

  // Opens the outer hello (a whole handshake message) and gives back the
  // rebuilt inner hello message; nothing when it does not open. The first
  // hello sets up HPKE from its enc; a second one goes on in that context.
  std::optional<base::Bytes> open(base::ByteView outer_message, std::size_t* padded_length = nullptr) {
    // Skips the handshake header, since the data authenticated by ECH is the ClientHello body
    // alone.
    base::ByteView body = outer_message.subspan(4);
    auto outer = cut_hello(body);
    if (!outer) return std::nullopt;
    // 0xfe0d is the encrypted_client_hello extension. Its first byte tells the outer form (0) from
    // the inner marker, and only the outer form carries a payload to open.
    const base::Bytes* ech = outer->find(0xfe0d);
    if (!ech || (*ech)[0] != 0) return std::nullopt;
    // The extension body holds the form (1 byte), the KDF and AEAD ids (2 each), the config id
    // (1), then enc and the payload, each behind a 2-byte length. So the enc length is at 6 and
    // enc at 8; with a 32-byte enc the payload starts at 42, with an empty one at 10.
    std::size_t enc_len = be16(*ech, 6);
    base::Bytes enc(ech->begin() + 8, ech->begin() + 8 + static_cast<std::ptrdiff_t>(enc_len));
    base::Bytes payload(ech->begin() + 10 + static_cast<std::ptrdiff_t>(enc_len), ech->end());
    if (!opener) {
      // The HPKE info is "tls ech", a zero byte and the encoded configuration. The client builds
      // the same string from its copy, so a difference in any byte of the configuration gives
      // other keys and the payload does not open.
      base::Bytes info = base::Bytes{'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
      msgs::ech_config_encode(config, info);
      auto o = hpke.setup_opener(info, enc, base::view(keys.private_key));
      if (!o) return std::nullopt;
      opener = std::move(*o);
    } else if (!enc.empty()) {
      return std::nullopt;  // a second hello must not start over
    }
    // The client could not authenticate a ciphertext it had not made yet, so the associated data
    // is the outer body with the payload's bytes set to zero and every length unchanged. The
    // payload was cut from this same body, so the search finds it.
    base::Bytes aad(body.begin(), body.end());
    auto pos = std::search(aad.begin(), aad.end(), payload.begin(), payload.end());
    std::fill_n(pos, payload.size(), 0);
    auto plain = opener->open(aad, payload);
    if (!plain) return std::nullopt;
    // Reported with the padding still included, and only once decryption has succeeded.
    if (padded_length) *padded_length = plain->size();
    auto inner = cut_hello(*plain);
    if (!inner) return std::nullopt;
    // Padding is zeros only.
    if (!std::all_of(plain->begin() + static_cast<std::ptrdiff_t>(inner->length), plain->end(),
                     [](std::uint8_t b) { return b == 0; })) {
      return std::nullopt;
    }
    // Decompression: the referenced outer extensions take the reference's place.
    inner->session_id = outer->session_id;
    // Built as a new list, so that the copied extensions land exactly where the reference stood
    // and the order stays that of the client's inner hello.
    std::vector<std::pair<std::uint16_t, base::Bytes>> rebuilt;
    for (auto& [type, b] : inner->extensions) {
      if (type != 0xfd00) {
        rebuilt.push_back({type, b});
        continue;
      }
      // The reference's body is a 1-byte list length followed by 2-byte extension types, hence the
      // start at 1. The body 04 00 33 00 2b names 0x0033 at i = 1 and 0x002b at i = 3. A type that
      // the outer hello lacks makes the whole hello fail.
      for (std::size_t i = 1; i + 1 < b.size(); i += 2) {
        std::uint16_t wanted = be16(b, i);
        const base::Bytes* from = outer->find(wanted);
        if (!from) return std::nullopt;
        rebuilt.push_back({wanted, *from});
      }
    }
    inner->extensions = std::move(rebuilt);
    // Skips the two version bytes and keeps the 32 bytes of random.
    inner_random.assign(inner->version_random.begin() + 2, inner->version_random.end());
    return inner->message();
  }

  // HKDF-Expand-Label(HKDF-Extract(0, inner random), label, hash, 8).
  std::array<std::uint8_t, 8> confirmation(const tls::Tls13CipherSuite& suite, std::string_view label,
                                           const tls::HashBlock& h) const {
    // No salt stands for the zeros of the formula. The input key is the inner random, which
    // travels only encrypted, so a correct result shows that the server really opened the offer.
    auto expander = suite.hkdf->hkdf_extract_secret(std::nullopt, inner_random);
    std::array<std::uint8_t, 8> out{};
    EXPECT_TRUE(tls::tls13::hkdf_expand_label_into(*expander, label, h.view(), out));
    return out;
  }
};

// A verifier that remembers the names it checked the certificate for.
class NameRecordingVerifier final : public tls::ServerCertVerifier {
 public:
  // Passes every call on to the wrapped verifier, so certificates are judged just as they would be
  // without it; the only addition is the list of names.
  explicit NameRecordingVerifier(std::shared_ptr<const tls::ServerCertVerifier> inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return "NameRecordingVerifier"; }
  tls::TlsVoid verify_server_cert(base::ByteView ee, std::span<const base::ByteView> im, const tls::ServerName& name,
                                  base::ByteView ocsp, tls::UnixTime now) const override {
    // Recorded before the check runs, so a name counts even when its certificate is then refused.
    names.push_back(name.to_string());
    return inner_->verify_server_cert(ee, im, name, ocsp, now);
  }
  tls::TlsVoid verify_tls12_signature(base::ByteView m, base::ByteView ee,
                                      const msgs::DigitallySigned& s) const override {
    return inner_->verify_tls12_signature(m, ee, s);
  }
  tls::TlsVoid verify_tls13_signature(base::ByteView m, base::ByteView ee,
                                      const msgs::DigitallySigned& s) const override {
    return inner_->verify_tls13_signature(m, ee, s);
  }
  std::vector<tls::SignatureScheme> supported_verify_schemes() const override {
    return inner_->supported_verify_schemes();
  }
  // Mutable because the verifier interface is const, yet each check adds an entry.
  mutable std::vector<std::string> names;

 private:
  std::shared_ptr<const tls::ServerCertVerifier> inner_;
};

// A connection together with the objects a test inspects afterwards. The verifier and the key log
// are shared with the config, so what the connection does through the config shows up here.
struct Client {
  std::shared_ptr<tls::ClientConfig> config;
  std::shared_ptr<NameRecordingVerifier> verifier;
  std::shared_ptr<RecordingKeyLog> key_log = std::make_shared<RecordingKeyLog>();
  std::unique_ptr<tls::ClientConnection> conn;
};

tls::ServerName secret_name() { return tls::ServerName{*tls::DnsName::parse("secret.test")}; }

// Builds a client for secret.test, with `mode` as its ECH setting. If the connection cannot be
// made, the failure is recorded and `conn` stays null.
Client make_client(std::optional<tls::EchMode> mode, std::vector<tls::NamedGroup> groups = {}) {
  Client c;
  c.config = pinned_config(shared_server_identity().cert_der, provider_with_groups(groups));
  // The config's own verifier has to be wrapped before it is replaced on the next line, or the
  // recorder would have nothing to delegate to.
  c.verifier = std::make_shared<NameRecordingVerifier>(c.config->server_verifier);
  c.config->server_verifier = c.verifier;
  c.config->key_log = c.key_log;
  c.config->ech_setting = std::move(mode);
  auto conn = tls::client_connection_new_with_session_id(c.config, secret_name(), msgs::alpn_extension_input({}),
                                                         std::nullopt);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().debug_text());
  if (conn) c.conn = std::move(*conn);
  return c;
}

// Null both when the extension is missing and when it holds another form. The result points into
// `hello`, which has to outlive it.
const msgs::EchOuterHello* outer_offer(const msgs::ClientHelloPayload& hello) {
  const auto& ech = hello.extensions->encrypted_client_hello;
  return ech ? std::get_if<msgs::EchOuterHello>(&*ech) : nullptr;
}

// Gives an empty string when there is no server name or it is not a host name, so a comparison
// with a real name fails in either case.
std::string sni_of(const msgs::ClientHelloPayload& hello) {
  const auto& sni = hello.extensions->server_name;
  if (!sni) return "";
  return sni->kind == msgs::ServerNameValue::Kind::HostName ? sni->host_name : "";
}

// ServerHello with the acceptance signal in its random, and the server's
// handshake keys.
void accept(Server& server, const EchServer& ech) {
  // The signal sits inside the very message it is computed over. So a copy with zeros in its place
  // is hashed first, and the result then goes into the ServerHello that is sent. The server must
  // already have read the inner hello, since its transcript goes into the hash.
  auto sh = server.server_hello();
  base::Bytes probe;
  msgs::handshake_message_encode(hs(sh), probe);
  // The last 8 bytes of the random: after the header (4), version (2) and 24 random bytes.
  std::fill(probe.begin() + 30, probe.begin() + 38, 0);
  auto conf = ech.confirmation(server.suite(), "ech accept confirmation", server.transcript_hash_with(probe));
  // Bytes 24 to 31 of the random are bytes 30 to 37 of the encoded message, the ones zeroed above.
  std::copy(conf.begin(), conf.end(), sh.random.bytes.begin() + 24);
  server.send_plain(hs(sh));
  server.send_ccs();
  // Comes after the ServerHello is sent, because TLS 1.3 derives the handshake keys from the
  // transcript up to and including that message.
  server.enter_handshake_keys();
}

// Then the rest of a good server's flight.
void accept_and_finish(Server& server, const EchServer& ech) {
  accept(server, ech);
  server.send_authentication();
}

TEST(Ech, ServerTakesTheInnerHello) {
  EchServer ech;
  Client c = make_client(ech.enabled());
  ASSERT_TRUE(c.conn);
  auto sent = drain_output(*c.conn);
  auto first = first_client_hello(sent);
  ASSERT_TRUE(first);
  const auto& outer = first->first;
  // The outer hello names only the public name, offers TLS 1.3 alone and
  // carries the offer under our configuration.
  EXPECT_EQ(sni_of(outer), "public.test");
  const auto* offer = outer_offer(outer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->config_id, 0x42);
  EXPECT_EQ(offer->cipher_suite, kSuite.sym);
  // An X25519 public key is 32 bytes long.
  EXPECT_EQ(offer->enc.size(), 32u);
  // This value signals secure renegotiation, which TLS 1.3 does not have, so it has no place in a
  // hello that offers TLS 1.3 alone.
  EXPECT_EQ(std::count(outer.cipher_suites.begin(), outer.cipher_suites.end(),
                       tls::CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV), 0);
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchOffered);

  std::size_t padded = 0;
  auto inner_message = ech.open(first->second, &padded);
  ASSERT_TRUE(inner_message) << "the server could not open the inner hello";
  // The inner hello is padded to a multiple of 32 bytes, so that its size says little about the
  // length of the hidden name.
  EXPECT_EQ(padded % 32, 0u);
  Server server(shared_server_identity());
  // From here on the server's transcript starts with the inner hello; the outer one plays no part
  // in the accepted handshake.
  ASSERT_TRUE(server.read_client_hello_message(*inner_message));
  const auto& inner = server.client_hello();
  EXPECT_EQ(sni_of(inner), "secret.test");
  EXPECT_TRUE(std::holds_alternative<msgs::EchInnerMarker>(*inner.extensions->encrypted_client_hello));
  // Extended master secret and point formats serve only TLS 1.2 and older, which the inner hello
  // does not offer.
  EXPECT_FALSE(inner.extensions->extended_master_secret);
  EXPECT_FALSE(inner.extensions->ec_point_formats);
  EXPECT_EQ(inner.extensions->key_share, outer.extensions->key_share) << "shared through compression";
  EXPECT_NE(inner.random, outer.random);

  accept_and_finish(server, ech);
  auto error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  EXPECT_FALSE(c.conn->is_handshaking());
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchAccepted);
  // Exactly one check, for the true name: on acceptance the public name is never used for the
  // certificate.
  EXPECT_EQ(c.verifier->names, std::vector<std::string>{"secret.test"});
  // Secrets are logged under the inner random.
  auto lines = c.key_log->lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_NE(line.find(base::hex_encode(ech.inner_random)), std::string::npos) << line;
}

// The client's first hello opened by `ech` and read by `server` as the
// hello it answers; the inner hello message, or nothing.
std::optional<base::Bytes> take_inner_hello(Client& c, EchServer& ech, Server& server) {
  // Draining takes the bytes out of the connection, so this works once per hello. The inner
  // message is returned because a HelloRetryRequest needs its hash.
  auto sent = drain_output(*c.conn);
  auto first = first_client_hello(sent);
  if (!first) return std::nullopt;
  auto inner = ech.open(first->second);
  if (!inner || !server.read_client_hello_message(*inner)) return std::nullopt;
  return inner;
}

TEST(Ech, AcceptedThenRetryConfigurationsAreUnsolicited) {
  EchServer ech;
  Client c = make_client(ech.enabled());
  Server server(shared_server_identity());
  ASSERT_TRUE(take_inner_hello(c, ech, server));
  accept(server, ech);
  // Retry configurations make sense only from a server that refused the offer. This one has just
  // accepted it in its ServerHello, so the client must treat them as an extension it did not ask
  // for.
  msgs::ServerExtensions ext;
  ext.encrypted_client_hello = std::vector<msgs::EchConfig>{ech.config};
  server.send_encrypted(server.encrypted_extensions(std::move(ext)));
  auto error = feed(*c.conn, server.take_output());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, misbehaved(PeerMisbehaved::UnsolicitedEchExtension));
  EXPECT_EQ(server.client_alert(drain_output(*c.conn)), tls::AlertDescription::UnsupportedExtension);
}

// The server cannot open the offer: it answers the outer hello for the
// public name, offering `retry` (or nothing), and the client ends with the
// refusal after checking that certificate for the public name.
void refused(std::optional<std::vector<msgs::EchConfig>> retry) {
  EchServer ech;
  Client c = make_client(ech.enabled());
  Server server(shared_server_identity());
  // The server reads the outer hello as it stands and the `ech` key is never used to open it. Both
  // transcripts therefore run over the outer hello, and the ServerHello random carries no signal.
  ASSERT_TRUE(server.read_client_hello(drain_output(*c.conn)));
  server.send_plain(hs(server.server_hello()));
  server.enter_handshake_keys();
  msgs::ServerExtensions ext;
  // Without a value the extension is left out of EncryptedExtensions altogether.
  ext.encrypted_client_hello = retry;
  server.send_encrypted(server.encrypted_extensions(std::move(ext)));
  server.send_encrypted(server.certificate());
  server.send_encrypted(server.certificate_verify());
  server.send_encrypted(server.finished());
  // The alert comes under the client's first application key.
  server.enter_traffic_keys();
  auto error = feed(*c.conn, server.take_output());
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind(), TlsError::Kind::PeerIncompatible) << error->debug_text();
  const auto* why = error->get<tls::PeerIncompatible>();
  EXPECT_EQ(why->kind(), tls::PeerIncompatible::Kind::ServerRejectedEncryptedClientHello);
  if (retry) {
    ASSERT_TRUE(why->retry_configs());
    EXPECT_EQ(*why->retry_configs(), *retry);
  } else {
    EXPECT_FALSE(why->retry_configs());
  }
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchRejected);
  // The retry configurations are worth believing only if the server proves it owns the public
  // name, so the certificate is checked for that name and not for the secret one.
  EXPECT_EQ(c.verifier->names, std::vector<std::string>{"public.test"});
  // Drained once into a variable, because both checks below need the same bytes: first the
  // Finished under the handshake key, then the alert.
  auto rest = drain_output(*c.conn);
  EXPECT_FALSE(server.client_handshake_bytes(rest).empty()) << "our Finished went out first";
  EXPECT_EQ(server.client_alert(rest), tls::AlertDescription::EncryptedClientHelloRequired);
}

TEST(Ech, RefusedWithRetryConfigurations) {
  EchServer other;
  // A configuration of a version the client does not know, with an opaque body. It has to come
  // back to the caller unchanged along with the usable one.
  msgs::EchConfig unknown{static_cast<tls::EchVersion>(0xfe0e), base::Bytes{1, 2, 3}};
  refused(std::vector<msgs::EchConfig>{other.config, unknown});
}

TEST(Ech, RefusedWithoutRetryConfigurations) { refused(std::nullopt); }

// A HelloRetryRequest for secp256r1, with the confirmation computed over
// the inner transcript when `confirm` (else without the extension).
msgs::HelloRetryRequestPayload retry_for(Server& server, const EchServer& ech, base::ByteView inner1, bool confirm,
                                         base::Bytes& rolled) {
  auto hrr = server.retry(tls::NamedGroup::secp256r1);
  // After a HelloRetryRequest, TLS 1.3 replaces the first hello in the transcript by a synthetic
  // message of type 254 that holds its hash. With SHA-256 this is 254, 0, 0, 32 and the 32 hash
  // bytes. `rolled` is filled whether or not `confirm` is set, and does not yet include the retry
  // request itself.
  tls::HashBlock h1 = tls::hash_once(server.suite().hash, inner1);
  rolled = {254, 0, 0, static_cast<std::uint8_t>(h1.size())};
  rolled.insert(rolled.end(), h1.view().begin(), h1.view().end());
  if (!confirm) return hrr;
  // Eight zero bytes hold the place of the signal, so that the hashed message already has its
  // final length. The computed value then replaces them.
  hrr.extensions.encrypted_client_hello = base::Bytes(8, 0);
  base::Bytes probe = rolled;
  msgs::handshake_message_encode(hs(hrr), probe);
  auto conf = ech.confirmation(server.suite(), "hrr ech accept confirmation",
                               tls::hash_once(server.suite().hash, probe));
  hrr.extensions.encrypted_client_hello = base::Bytes(conf.begin(), conf.end());
  return hrr;
}

// The second ClientHello in the client's bytes after a retry (behind the
// compatibility record).
std::optional<std::pair<msgs::ClientHelloPayload, base::Bytes>> second_hello(base::ByteView bytes) {
  // Walks over whole records until one of type 22 (handshake). A record has a 5-byte header with
  // its length at offset 3, so a ChangeCipherSpec record with its single byte moves `at` by 6.
  std::size_t at = 0;
  while (at + 5 <= bytes.size() && bytes[at] != 22) at += 5 + be16(bytes, at + 3);
  auto hello = first_client_hello(bytes.subspan(at));
  if (!hello) return std::nullopt;
  // The bytes are copied, because callers pass the temporary result of drain_output, which is gone
  // after the call.
  return std::pair{hello->first, base::Bytes(hello->second.begin(), hello->second.end())};
}

TEST(Ech, RetryConfirmedThenAccepted) {
  EchServer ech;
  // The client prefers X25519 and also supports secp256r1, so the server can ask for a group that
  // it supports but sent no share for.
  Client c = make_client(ech.enabled(), {tls::NamedGroup::X25519, tls::NamedGroup::secp256r1});
  Server server(shared_server_identity());
  auto inner1 = take_inner_hello(c, ech, server);
  ASSERT_TRUE(inner1);
  base::Bytes rolled;
  auto hrr = retry_for(server, ech, *inner1, true, rolled);
  // The exact bytes of the retry request are kept because they belong in the transcript of the
  // second hello.
  base::Bytes hrr_message;
  msgs::handshake_message_encode(hs(hrr), hrr_message);
  server.send_plain(hs(hrr));
  auto error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  // A confirmed retry does not settle the matter. The outcome stays open until the ServerHello
  // brings a signal of its own.
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchOffered);

  auto second = second_hello(drain_output(*c.conn));
  ASSERT_TRUE(second);
  const auto* offer = outer_offer(second->first);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(offer->enc.empty()) << "the second hello goes on in the first one's HPKE context";
  auto inner2 = ech.open(second->second);
  ASSERT_TRUE(inner2);
  // The transcript before the second hello is now the synthetic hash message followed by the retry
  // request; the server needs both to arrive at the client's hash.
  rolled.insert(rolled.end(), hrr_message.begin(), hrr_message.end());
  ASSERT_TRUE(server.read_client_hello_message(*inner2, rolled));
  ASSERT_EQ(server.client_hello().extensions->key_share->at(0).group, tls::NamedGroup::secp256r1);
  accept_and_finish(server, ech);
  error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  EXPECT_FALSE(c.conn->is_handshaking());
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchAccepted);
}

TEST(Ech, RetryWithoutConfirmationRefusesAndRepeatsTheOffer) {
  EchServer ech;
  Client c = make_client(ech.enabled(), {tls::NamedGroup::X25519, tls::NamedGroup::secp256r1});
  auto sent = drain_output(*c.conn);
  auto first = first_client_hello(sent);
  Server server(shared_server_identity());
  // The offer does open here, so the refusal that follows comes only from the missing confirmation
  // in the retry request.
  auto inner1 = ech.open(first->second);
  ASSERT_TRUE(inner1);
  ASSERT_TRUE(server.read_client_hello_message(*inner1));
  base::Bytes rolled;
  server.send_plain(hs(retry_for(server, ech, *inner1, false, rolled)));
  auto error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  // Unlike a confirmed retry, this one decides the outcome at once, before any ServerHello.
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchRejected);
  auto second = second_hello(drain_output(*c.conn));
  ASSERT_TRUE(second);
  // The whole extension is repeated, enc and payload included, since the client has given up on
  // the inner hello and has nothing new to encrypt.
  EXPECT_EQ(second->first.extensions->encrypted_client_hello, first->first.extensions->encrypted_client_hello);
  EXPECT_EQ(sni_of(second->first), "public.test");
}

TEST(Ech, RetryWithMalformedConfirmationIsADecodeError) {
  EchServer ech;
  Client c = make_client(ech.enabled(), {tls::NamedGroup::X25519, tls::NamedGroup::secp256r1});
  Server server(shared_server_identity());
  ASSERT_TRUE(server.read_client_hello(drain_output(*c.conn)));
  auto hrr = server.retry(tls::NamedGroup::secp256r1);
  // One byte short of the 8-byte signal. The length alone is wrong, so the client must stop with a
  // decode error and not treat it as a mere refusal.
  hrr.extensions.encrypted_client_hello = base::Bytes(7, 1);
  server.send_plain(hs(hrr));
  auto error = feed(*c.conn, server.take_output());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch));
  EXPECT_EQ(server.client_alert(drain_output(*c.conn)), tls::AlertDescription::DecodeError);
}

TEST(Ech, GreaseLooksLikeAnOfferAndChangesNothing) {
  auto provider = tls::crypto::default_crypto_provider();
  // Uses the same suite as the real offer, so the fake one can be held to the same sizes.
  auto grease = tls::ech_grease_setting(kSuite, *provider.secure_random);
  ASSERT_TRUE(grease);
  Client c = make_client(*grease, {tls::NamedGroup::X25519, tls::NamedGroup::secp256r1});
  auto sent = drain_output(*c.conn);
  auto first = first_client_hello(sent);
  ASSERT_TRUE(first);
  EXPECT_EQ(sni_of(first->first), "secret.test") << "GREASE hides nothing";
  const auto* offer = outer_offer(first->first);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->cipher_suite, kSuite.sym);
  EXPECT_EQ(offer->enc.size(), 32u);
  // 16 bytes are the AES-GCM tag; what remains must be a multiple of 32, as with a real offer. A
  // payload of 144 bytes, for example, is 128 + 16.
  ASSERT_GT(offer->payload.size(), 16u);
  EXPECT_EQ((offer->payload.size() - 16) % 32, 0u) << "as long as a padded inner hello and its tag";
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchGreaseSent);

  // A retry gets the same extension again; retry configurations are ignored.
  Server server(shared_server_identity());
  // There is no inner hello behind GREASE, so the server answers the only hello there is, under
  // the true name.
  ASSERT_TRUE(server.read_client_hello_message(first->second));
  server.send_plain(hs(server.retry(tls::NamedGroup::secp256r1)));
  auto error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  auto second = second_hello(drain_output(*c.conn));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.extensions->encrypted_client_hello, first->first.extensions->encrypted_client_hello);
}

TEST(Ech, GreaseHandshakeCompletesAndIgnoresRetryConfigurations) {
  auto provider = tls::crypto::default_crypto_provider();
  Client c = make_client(*tls::ech_grease_setting(kSuite, *provider.secure_random));
  Server server(shared_server_identity());
  ASSERT_TRUE(server.read_client_hello(drain_output(*c.conn)));
  server.send_plain(hs(server.server_hello()));
  server.enter_handshake_keys();
  msgs::ServerExtensions ext;
  // The configurations of an unrelated server. Having sent the extension, the client accepts an
  // answer to it, but it made no real offer and so goes on without an error.
  ext.encrypted_client_hello = std::vector<msgs::EchConfig>{EchServer().config};
  server.send_encrypted(server.encrypted_extensions(std::move(ext)));
  server.send_encrypted(server.certificate());
  server.send_encrypted(server.certificate_verify());
  server.send_encrypted(server.finished());
  auto error = feed(*c.conn, server.take_output());
  ASSERT_FALSE(error) << error->debug_text();
  EXPECT_FALSE(c.conn->is_handshaking());
  EXPECT_EQ(c.conn->data().ech_outcome, EchOutcome::EchGreaseSent);
}

TEST(Ech, OfferNeedsTls13) {
  EchServer ech;
  auto config = pinned_config(shared_server_identity().cert_der);
  // ECH exists only in TLS 1.3. With that version switched off the client has no way to honour the
  // setting, so creating the connection has to fail before a hello can be written.
  config->enabled_versions.tls13 = false;
  config->ech_setting = ech.enabled();
  auto conn = tls::client_connection_new(config, secret_name());
  ASSERT_FALSE(conn) << "TLS 1.2 would show the true name";
  EXPECT_EQ(conn.error().kind(), TlsError::Kind::General);
}

}  // namespace
}  // namespace zelmio::tests
