// 0-RTT early data and the QUIC handshake mode, driven by the test-only
// server built from the library's encoders (what openssl cannot show): the
// early-data refusals, the server changing its mind in EncryptedExtensions,
// and a whole QUIC handshake exchanged in memory with its keys checked
// against values derived here from RFC 5869/8446/9001 directly over
// libcrypto, and against the RFC 9001 and RFC 9369 appendix values.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>

#include "tests/tls/fake_server.h"
#include "tests/tls/tls_client_harness.h"
#include "tls/client/client_conn.h"
#include "tls/client/early_data.h"
#include "tls/client/quic.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tests {
namespace {

namespace msgs = tls::msgs;
using msgs::testing::hex;
using msgs::testing::hex_of;
using tls::AlertDescription;
using tls::CipherSuite;
using tls::EarlyDataState;
using tls::PeerMisbehaved;
using tls::TlsError;
using Server = FakeTls13Server;

const ServerIdentity& identity() { return shared_server_identity(); }

// Stands on both sides: as the secret of the client's stored ticket and as the argument of the
// server's accept_psk(). The two must be equal or the keys would not match. Its 32 bytes are the
// length of a SHA-256 hash, as the ticket's suite uses.
const base::Bytes kPsk(32, 0x42);

// A configuration whose session store holds one ticket for localhost with
// the PSK above, of the AES-128-GCM-SHA256 suite, allowing `max_early` bytes.
std::shared_ptr<tls::ClientConfig> ticketed_config(std::uint32_t max_early, bool allow = true) {
  auto config = pinned_config(identity().cert_der);
  if (!config) return nullptr;
  config->allow_early_data = allow;
  tls::StoredTls13Ticket ticket;
  // The ticket holds a pointer to the suite object, so it has to point at the library's own
  // long-lived entry, not at a local copy.
  ticket.suite = &tls::crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  ticket.age_add = 7;
  ticket.max_early_data_size = max_early;
  ticket.common.ticket = std::make_shared<const base::Bytes>(base::Bytes{'t', 'k'});
  ticket.common.secret = std::make_shared<const base::SecretBytes>(kPsk);
  // Taken from the configuration's own clock, so the ticket is new by the same time source the
  // client uses, with 3600 seconds to live.
  ticket.common.creation_time = *config->time_source->current_time();
  ticket.common.lifetime_secs = 3600;
  // The ticket names the very verifier and client certificate resolver objects of the
  // configuration that is going to resume with it.
  ticket.common.verifier = config->server_verifier;
  ticket.common.client_cert_resolver = config->client_cert_resolver;
  // Stored under the name that tcp_client() and quic_start() connect to; under another name the
  // lookup would miss and the handshake would be a full one.
  config->resumption.session_store->session_cache_insert_tls13_ticket(localhost_name(), std::move(ticket));
  return config;
}

std::unique_ptr<tls::ClientConnection> tcp_client(std::shared_ptr<const tls::ClientConfig> config) {
  auto conn = tls::client_connection_new(std::move(config), localhost_name());
  return conn ? std::move(*conn) : nullptr;
}

// An error and a write that takes nothing both come back as 0, so a check for 0 says that no byte
// went out early, not why.
std::size_t write_early(tls::ClientConnection& conn, std::string_view text) {
  base::ByteView one[] = {base::as_bytes(text)};
  auto n = tls::write_early_data(conn, one);
  return n ? *n : 0;
}

// ---- early data over records ---------------------------------------------------------

TEST(TlsEarlyData, AcceptedDataThenEndOfEarlyDataUnderTheEarlyKey) {
  auto conn = tcp_client(ticketed_config(100));
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->data().early_data_state, EarlyDataState::Ready);
  EXPECT_EQ(conn->data().early_data_left, 100u);
  // Beyond the allowance nothing more is taken.
  EXPECT_EQ(write_early(*conn, std::string(60, 'a')), 60u);
  // 60 of the 100 bytes are used, so this write is cut to the 40 left; the next one gets nothing.
  // Running out shortens the write and is not an error.
  EXPECT_EQ(write_early(*conn, std::string(60, 'b')), 40u);
  EXPECT_EQ(write_early(*conn, "c"), 0u);
  EXPECT_EQ(conn->data().early_data_left, 0u);

  base::Bytes first_flight = drain_output(*conn);
  Server server(identity());
  ASSERT_TRUE(server.read_client_hello(first_flight));
  EXPECT_TRUE(server.client_hello().extensions->early_data);
  // The server needs the PSK before it can derive the early key, so this has to come before
  // client_early_data(). The flight drained above holds the hello as well as the early records,
  // and both calls pick out their part.
  server.accept_psk(kPsk);
  EXPECT_EQ(base::as_text(server.client_early_data(first_flight)), std::string(60, 'a') + std::string(40, 'b'));

  server.send_plain(hs(server.server_hello()));
  server.enter_handshake_keys();
  msgs::ServerExtensions ext;
  // This extension in EncryptedExtensions is how a server accepts early data; without it the
  // client has to treat the data as refused.
  ext.early_data = true;
  server.send_encrypted(server.encrypted_extensions(ext));
  // No certificate or CertificateVerify is sent, since the PSK authenticates the server in a
  // resumed handshake.
  server.send_encrypted(server.finished());
  auto error = feed(*conn, server.take_output());
  ASSERT_FALSE(error) << error->display();
  EXPECT_EQ(conn->data().early_data_state, EarlyDataState::AcceptedFinished);
  EXPECT_EQ(conn->data().handshake_shape, tls::HandshakeShape::Resumed);
  EXPECT_FALSE(conn->is_handshaking());
  EXPECT_EQ(write_early(*conn, "late"), 0u) << "no early data once the handshake is done";

  base::Bytes last_flight = drain_output(*conn);
  // The early key's records count on from the 0-RTT data.
  base::Bytes both = first_flight;
  // The record number goes into each nonce. Opening the last flight alone would start the early
  // key's count at zero and fail, so the first flight is put in front of it.
  both.insert(both.end(), last_flight.begin(), last_flight.end());
  // A handshake message of type 5 with a 24-bit length of zero: EndOfEarlyData has no body.
  EXPECT_EQ(hex_of(server.client_early_data(both, tls::ContentType::Handshake)), "05000000");
  // The handshake key has its own count, starting at zero with this flight, so here the last
  // flight is passed alone.
  base::Bytes finished = server.client_handshake_bytes(last_flight);
  ASSERT_FALSE(finished.empty()) << "our Finished follows under the handshake key";
  EXPECT_EQ(finished[0], 20);
}

// The server resumes but refuses the early data: the handshake key takes
// over at once, no EndOfEarlyData is sent, and writing early data stops.
TEST(TlsEarlyData, RefusedInEncryptedExtensionsMidStream) {
  auto conn = tcp_client(ticketed_config(1000));
  ASSERT_TRUE(conn);
  EXPECT_EQ(write_early(*conn, "first part"), 10u);
  Server server(identity());
  ASSERT_TRUE(server.read_client_hello(drain_output(*conn)));
  server.accept_psk(kPsk);
  server.send_plain(hs(server.server_hello()));
  server.enter_handshake_keys();
  // EncryptedExtensions without early_data is the refusal. It is fed on its own, ahead of
  // Finished, so that the checks below see the client while its handshake is still running.
  server.send_encrypted(server.encrypted_extensions());
  ASSERT_FALSE(feed(*conn, server.take_output()));
  EXPECT_EQ(conn->data().early_data_state, EarlyDataState::Rejected);
  EXPECT_FALSE(tls::early_data_writable(*conn));
  EXPECT_EQ(write_early(*conn, "second part"), 0u);
  EXPECT_TRUE(drain_output(*conn).empty()) << "nothing is protected with the refused key";

  server.send_encrypted(server.finished());
  auto error = feed(*conn, server.take_output());
  ASSERT_FALSE(error) << error->display();
  EXPECT_EQ(conn->data().early_data_state, EarlyDataState::Rejected);
  base::Bytes last_flight = drain_output(*conn);
  // The early key must have nothing to open in this flight: EndOfEarlyData is owed only when the
  // early data was accepted.
  EXPECT_TRUE(server.client_early_data(last_flight, tls::ContentType::Handshake).empty());
  base::Bytes finished = server.client_handshake_bytes(last_flight);
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(finished[0], 20) << "the first message under the handshake key is Finished";
}

TEST(TlsEarlyData, NotOfferedWithoutAllowanceOrConsent) {
  struct Case {
    const char* name;
    std::uint32_t max_early;
    bool allow;
  };
  // Either side of the condition is enough to stop early data: a ticket with allowance 0, or a
  // configuration that does not allow it despite an allowance of 100.
  for (const Case& c : {Case{"ticket allows none", 0, true}, Case{"configuration refuses", 100, false}}) {
    SCOPED_TRACE(c.name);
    auto conn = tcp_client(ticketed_config(c.max_early, c.allow));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->data().early_data_state, EarlyDataState::Disabled);
    EXPECT_EQ(write_early(*conn, "x"), 0u);
    Server server(identity());
    ASSERT_TRUE(server.read_client_hello(drain_output(*conn)));
    EXPECT_FALSE(server.client_hello().extensions->early_data);
    EXPECT_TRUE(server.client_hello().extensions->pre_shared_key) << "the ticket is still offered";
  }
}

// The script plays the server after the ClientHello has been read, with a server built for
// server_suite. An empty alert means that the client is expected to send none that the test can
// find.
struct EarlyRefusal {
  const char* name;
  CipherSuite server_suite;
  std::function<void(Server&)> script;
  TlsError error;
  std::optional<AlertDescription> alert;
};

TEST(TlsEarlyData, ServerMisbehaviourAfterEarlyDataFailsCleanly) {
  const EarlyRefusal cases[] = {
      {"TLS 1.2 after 0-RTT was sent", CipherSuite::TLS13_AES_128_GCM_SHA256,
       [](Server& s) {
         // Dropping supported_versions and the key share and naming a TLS 1.2 suite turns the
         // hello into a TLS 1.2 answer, which a client that has already sent 0-RTT data cannot go
         // on with.
         auto sh = s.server_hello();
         sh.extensions->supported_versions.reset();
         sh.extensions->key_share.reset();
         sh.cipher_suite = CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
         s.send_plain(hs(sh));
       },
       misbehaved(PeerMisbehaved::OfferedEarlyDataWithOldProtocolVersion), std::nullopt},
      {"resumed with another suite of the same hash", CipherSuite::TLS13_CHACHA20_POLY1305_SHA256,
       [](Server& s) {
         // The early key belongs to the ticket's AES suite while the server goes on with ChaCha20.
         // Both use SHA-256, so resuming with the PSK is allowed; early data, however, is tied to
         // the ticket's exact suite.
         s.accept_psk(kPsk, &tls::crypto::default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256));
         s.send_plain(hs(s.server_hello()));
       },
       misbehaved(PeerMisbehaved::EarlyDataOfferedWithVariedCipherSuite), AlertDescription::IllegalParameter},
      {"early data accepted in a full handshake", CipherSuite::TLS13_AES_128_GCM_SHA256,
       [](Server& s) {
         // accept_psk() is left out, so the ServerHello selects no PSK and the handshake is a full
         // one; the early_data extension that follows has nothing to refer to.
         s.send_plain(hs(s.server_hello()));
         s.enter_handshake_keys();
         msgs::ServerExtensions ext;
         ext.early_data = true;
         s.send_encrypted(s.encrypted_extensions(ext));
       },
       misbehaved(PeerMisbehaved::EarlyDataExtensionWithoutResumption), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = tcp_client(ticketed_config(100));
    ASSERT_TRUE(conn);
    EXPECT_EQ(write_early(*conn, "data"), 4u);
    Server server(identity(), c.server_suite);
    // Everything the client sends is gathered here from its first byte. The alert may be a later
    // record under the early key, and it opens only if the earlier ones are counted too.
    base::Bytes out = drain_output(*conn);
    ASSERT_TRUE(server.read_client_hello(out));
    c.script(server);
    auto error = feed(*conn, server.take_output());
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error) << error->display();
    EXPECT_EQ(write_early(*conn, "more"), 0u) << "a failed connection takes no more early data";
    base::Bytes rest = drain_output(*conn);
    out.insert(out.end(), rest.begin(), rest.end());
    std::optional<AlertDescription> alert;
    // Alerts of this stage are protected under the early key, or plain.
    base::Bytes early_alert = server.client_early_data(out, tls::ContentType::Alert);
    // An alert is two bytes, level and description, so index 1 is the one wanted. Any other size
    // means that none was found under the early key, and the plain records are searched instead.
    if (early_alert.size() == 2) alert = static_cast<AlertDescription>(early_alert[1]);
    if (!alert) alert = server.client_alert(out);
    EXPECT_EQ(alert, c.alert);
  }
}

TEST(TlsEarlyData, RetryRequestEndsEarlyDataAndTheSecondHelloAsksForNone) {
  auto conn = tcp_client(ticketed_config(100));
  ASSERT_TRUE(conn);
  EXPECT_EQ(write_early(*conn, "data"), 4u);
  base::Bytes first = drain_output(*conn);
  Server server(identity());
  ASSERT_TRUE(server.read_client_hello(first));
  // The client's share is for another group, so this retry is a valid request. It also ends early
  // data at once, before any second hello has been sent.
  server.send_plain(hs(server.retry(tls::NamedGroup::secp384r1)));
  ASSERT_FALSE(feed(*conn, server.take_output()));
  EXPECT_EQ(conn->data().early_data_state, EarlyDataState::Rejected);
  EXPECT_EQ(write_early(*conn, "more"), 0u);
  base::Bytes second = drain_output(*conn);
  // No second ChangeCipherSpec: the one after the first hello counts.
  ASSERT_GE(second.size(), 1u);
  EXPECT_EQ(second[0], 22) << "the second ClientHello comes first";
  auto hello = first_client_hello(second);
  ASSERT_TRUE(hello);
  // A ClientHello that follows a retry may not carry early_data, even though the first one did.
  EXPECT_FALSE(hello->first.extensions->early_data);
  std::size_t ccs_records = 0;
  // Steps from record to record: five header bytes plus the length in the last two. A
  // ChangeCipherSpec 14 03 03 00 01 01 advances by 5 + 1 = 6. The bound keeps the header reads
  // inside the buffer.
  for (std::size_t at = 0; at + 5 <= first.size(); at += 5 + (first[at + 3] << 8 | first[at + 4])) {
    if (first[at] == 20) ++ccs_records;
  }
  EXPECT_EQ(ccs_records, 1u);
}

// ---- independent derivations over libcrypto -------------------------------------------

base::Bytes hmac_sha256(base::ByteView key, base::ByteView data) {
  // A SHA-256 HMAC is 32 bytes, so the buffer is filled exactly and the reported length is not
  // needed.
  base::Bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// RFC 5869 expand with the RFC 8446 HkdfLabel, SHA-256.
base::Bytes expand_label(base::ByteView secret, std::string_view label, std::size_t len) {
  // The info string is a two-byte output length, the label's length with its \"tls13 \" prefix,
  // the label, and a zero for an empty context. For \"quic key\" and 16 bytes it starts 00 10 0e,
  // as 6 + 8 = 14.
  base::Bytes info{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                   static_cast<std::uint8_t>(6 + label.size())};
  for (char c : std::string("tls13 ") + std::string(label)) info.push_back(static_cast<std::uint8_t>(c));
  info.push_back(0);
  base::Bytes out, t;
  // Each block is the HMAC of the previous block, the info and a counter that starts at 1; the
  // first has no previous block. The callers ask for 12, 16 or 32 bytes, so one round of 32 is
  // enough and the resize cuts off the rest.
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    base::Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmac_sha256(secret, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// AES-128-GCM open of ciphertext-and-tag; nothing when it does not verify.
std::optional<base::Bytes> gcm_open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                    base::ByteView sealed) {
  // The last 16 bytes are the tag. Anything shorter has none, and the subtraction below would wrap
  // around.
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  base::Bytes out(sealed.size() - 16);
  int len = 0;
  // The order is fixed by GCM decryption: key and nonce, the header with no output buffer, the
  // ciphertext, the expected tag, then the final step, which succeeds only if the tag matches. The
  // chain stops at the first failure but always reaches the free below.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + out.size())) ==
                1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// The packet number is XORed big-endian into the last eight bytes of a 12-byte IV; bytes 0 to 3
// stay as they are. Number 5 changes only byte 11.
base::Bytes packet_nonce(base::ByteView iv, std::uint64_t pn) {
  base::Bytes nonce(iv.begin(), iv.end());
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return nonce;
}

// The key seals a packet that the independently known key and IV open.
void expect_seals_for(const tls::QuicPacketKey& key, base::ByteView raw_key, base::ByteView iv) {
  base::Bytes header = hex("c3000000010008");
  auto text = base::as_bytes(std::string_view("quic payload"));
  base::Bytes payload(text.begin(), text.end());
  // A copy, because seal_packet() encrypts in place and returns the tag apart; the untouched
  // payload is needed for the comparison at the end.
  base::Bytes sealed = payload;
  auto tag = key.seal_packet(5, header, sealed);
  ASSERT_TRUE(tag);
  sealed.insert(sealed.end(), tag->begin(), tag->end());
  // Packet number 5 and the header have to be the same as in the sealing call: the number shapes
  // the nonce and the header is authenticated, so a difference in either would make the open fail.
  auto opened = gcm_open(raw_key, packet_nonce(iv, 5), header, sealed);
  ASSERT_TRUE(opened) << "sealed under another key or IV";
  EXPECT_EQ(*opened, payload);
}

// The same for a QUIC secret (AES-128-GCM-SHA256 labels of `version`).
void expect_keys_of_secret(const tls::QuicPacketKey& key, const tls::HashBlock& secret, std::string_view prefix) {
  // Key and IV are derived with this document's own HMAC code, so a wrong label in the library
  // cannot hide by being used on both sides. The sizes, 16 and 12, are those of AES-128-GCM.
  base::Bytes k = expand_label(secret.view(), std::string(prefix) + " key", 16);
  base::Bytes iv = expand_label(secret.view(), std::string(prefix) + " iv", 12);
  expect_seals_for(key, k, iv);
}

// ---- QUIC keys of the Initial level and key updates ----------------------------------------

TEST(QuicClientKeys, InitialKeysOfBothVersionsAreTheRfcsValues) {
  auto provider = tls::crypto::default_crypto_provider();
  base::Bytes dcid = hex("8394c8f03e515708");
  struct Case {
    tls::QuicVersion version;
    const char* client_key;
    const char* client_iv;
    const char* server_key;
    const char* server_iv;
  };
  const Case cases[] = {
      // RFC 9001 appendix A.1.
      {tls::QuicVersion::V1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e"},
      // RFC 9369 appendix A.1.
      {tls::QuicVersion::V2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "82db637861d55e1d011f19ea71d5d2a7", "dd13c276499c0249d3310652"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_key);
    // The last argument says whose side the keys are for. For the client, local is the client's
    // key and remote the server's; with false below, the server's key must turn up as local.
    auto client = tls::quic_initial_keys(provider, dcid, c.version, true);
    ASSERT_TRUE(client);
    expect_seals_for(*client->local.packet, hex(c.client_key), hex(c.client_iv));
    expect_seals_for(*client->remote.packet, hex(c.server_key), hex(c.server_iv));
    // The server's side of the same connection id is the mirror image.
    auto server = tls::quic_initial_keys(provider, dcid, c.version, false);
    ASSERT_TRUE(server);
    expect_seals_for(*server->local.packet, hex(c.server_key), hex(c.server_iv));
  }
  // RFC 9001 appendix A.2: the client Initial's header protection.
  auto v1 = tls::quic_initial_keys(provider, dcid, tls::QuicVersion::V1, true);
  ASSERT_TRUE(v1);
  base::Bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
  base::Bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  // The packet number starts after 1 + 4 + 1 + 8 + 1 + 1 + 2 = 18 bytes and is 4 long, the end of
  // the 22-byte header. Only it and the first byte are changed, in place: c3 becomes c0 and
  // 00000002 becomes 7b9aec34, while the bytes between stay readable.
  ASSERT_TRUE(v1->local.header->protect_header(sample, header[0], std::span(header).subspan(18, 4)));
  EXPECT_EQ(hex_of(header), "c000000001088394c8f03e5157080000449e7b9aec34");
}

// ---- the QUIC handshake in memory ------------------------------------------------------

struct QuicRun {
  std::unique_ptr<tls::ClientConnection> conn;
  Server server{identity()};
};

// The tests treat both parameter strings as opaque and only check that they arrive byte for byte.
const base::Bytes kClientParams = hex("0104000100000302ffff");
const base::Bytes kServerParams = hex("0004deadbeef");

// Takes a connection to the point where the server has read the ClientHello, so tests go on with
// the ServerHello. If the connection cannot be made, conn stays null, which the callers assert on.
QuicRun quic_start(std::shared_ptr<const tls::ClientConfig> config, std::vector<base::Bytes> alpn = {},
                   bool draft = false) {
  QuicRun run;
  auto conn = tls::quic_client_connection_new(std::move(config), localhost_name(),
                                              tls::QuicClientOptions{kClientParams, draft, tls::QuicVersion::V1,
                                                                     std::move(alpn)});
  EXPECT_TRUE(conn);
  if (!conn) return run;
  run.conn = std::move(*conn);
  auto out = tls::quic_take_handshake(*run.conn);
  // Taking the output also removes it from the connection: later calls return only what was
  // produced since, which the checks on the client's Finished count on.
  EXPECT_EQ(out.size(), 1u);
  if (out.size() != 1) return run;
  EXPECT_EQ(out[0].level, tls::QuicLevel::Initial);
  // Must come before the hello is read: from here on the server deals in bare handshake messages,
  // as QUIC has no TLS records.
  run.server.use_quic();
  EXPECT_TRUE(run.server.read_client_hello_message(out[0].bytes));
  return run;
}

// Turned round so that an empty result means success, the same convention as feed() for the TCP
// tests.
std::optional<TlsError> quic_feed(tls::ClientConnection& conn, base::ByteView bytes) {
  auto done = tls::quic_read_handshake(conn, bytes);
  if (done) return std::nullopt;
  return done.error();
}

// The transport parameters are always included, since a client on QUIC refuses a server that
// leaves them out; the protocol is added only on request.
msgs::ServerExtensions quic_extensions(std::optional<base::Bytes> alpn = std::nullopt) {
  msgs::ServerExtensions ext;
  ext.quic_transport_parameters = kServerParams;
  if (alpn) ext.alpn_protocols = *alpn;
  return ext;
}

const base::Bytes kH3{'h', '3'};

TEST(QuicClientHandshake, FullHandshakeHandsOutEachLevelsSecretsAndKeys) {
  auto key_log = std::make_shared<RecordingKeyLog>();
  auto config = pinned_config(identity().cert_der);
  config->key_log = key_log;
  QuicRun run = quic_start(config, {kH3});
  ASSERT_TRUE(run.conn);
  const auto& hello = run.server.client_hello();
  EXPECT_EQ(hello.extensions->quic_transport_parameters, kClientParams);
  EXPECT_FALSE(hello.extensions->quic_transport_parameters_draft);
  EXPECT_TRUE(hello.session_id.bytes().empty()) << "QUIC sends no legacy session id";
  ASSERT_TRUE(hello.extensions->supported_versions);
  EXPECT_FALSE(hello.extensions->supported_versions->tls12) << "TLS 1.3 alone";
  for (auto suite : hello.cipher_suites) {
    EXPECT_TRUE(suite == CipherSuite::TLS13_AES_128_GCM_SHA256 || suite == CipherSuite::TLS13_AES_256_GCM_SHA384 ||
                suite == CipherSuite::TLS13_CHACHA20_POLY1305_SHA256)
        << static_cast<int>(suite);
  }

  Server& s = run.server;
  s.send_plain(hs(s.server_hello()));
  s.enter_handshake_keys();
  s.send_encrypted(s.encrypted_extensions(quic_extensions(kH3)));
  s.send_encrypted(s.certificate());
  s.send_encrypted(s.certificate_verify());
  s.send_encrypted(s.finished());
  base::Bytes flight = s.take_output();
  // In pieces, as CRYPTO frames may come.
  ASSERT_FALSE(quic_feed(*run.conn, base::ByteView(flight).first(7)));
  auto error = quic_feed(*run.conn, base::ByteView(flight).subspan(7));
  ASSERT_FALSE(error) << error->display();
  // Called only after the server's Finished, because the application secrets depend on the
  // handshake transcript up to and including that message.
  s.enter_traffic_keys();

  tls::ClientConnection& conn = *run.conn;
  EXPECT_FALSE(conn.is_handshaking());
  EXPECT_TRUE(conn.common().tls_out.is_empty()) << "no TLS record ever leaves a QUIC connection";
  EXPECT_EQ(conn.common().quic_transport_params, kServerParams);
  EXPECT_EQ(conn.common().alpn_protocol, kH3);
  EXPECT_FALSE(conn.common().quic_alert);

  auto out = tls::quic_take_handshake(conn);
  // One entry at the Handshake level: the hello was taken earlier in quic_start(), and no
  // certificate was asked of the client.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].level, tls::QuicLevel::Handshake);
  EXPECT_EQ(out[0].bytes[0], 20) << "our Finished alone";

  // The client's secrets are compared with those the server worked out for itself, so both key
  // schedules have to agree before the packet keys are looked at.
  const auto& hs_secrets = conn.common().quic_handshake_secrets;
  const auto& ap_secrets = conn.common().quic_traffic_secrets;
  ASSERT_TRUE(hs_secrets && ap_secrets);
  EXPECT_EQ(hs_secrets->client, s.client_handshake_secret());
  EXPECT_EQ(hs_secrets->server, s.server_handshake_secret());
  EXPECT_EQ(ap_secrets->client, s.client_traffic_secret());
  EXPECT_EQ(ap_secrets->server, s.server_traffic_secret());

  auto hs_keys = tls::quic_handshake_keys(conn);
  auto ap_keys = tls::quic_one_rtt_keys(conn);
  ASSERT_TRUE(hs_keys && ap_keys);
  expect_keys_of_secret(*hs_keys->local.packet, s.client_handshake_secret(), "quic");
  expect_keys_of_secret(*hs_keys->remote.packet, s.server_handshake_secret(), "quic");
  expect_keys_of_secret(*ap_keys->local.packet, s.client_traffic_secret(), "quic");
  expect_keys_of_secret(*ap_keys->remote.packet, s.server_traffic_secret(), "quic");

  // RFC 9001 section 6: the next 1-RTT keys come from "quic ku".
  tls::HashBlock next_client(expand_label(s.client_traffic_secret().view(), "quic ku", 32));
  tls::HashBlock next_server(expand_label(s.server_traffic_secret().view(), "quic ku", 32));
  auto next = tls::quic_next_1rtt_keys(conn);
  ASSERT_TRUE(next);
  // For a client, first is its own sending direction and second the server's.
  expect_keys_of_secret(*next->first, next_client, "quic");
  expect_keys_of_secret(*next->second, next_server, "quic");

  // The secrets were logged as for TCP.
  bool logged = false;
  for (const auto& line : key_log->lines()) {
    // The line must match in full: label, client random and secret, in the library's own hex form.
    if (line == "CLIENT_TRAFFIC_SECRET_0 " + base::hex_encode(hello.random.bytes) + " " +
                    base::hex_encode(s.client_traffic_secret().view())) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // A TLS key update has no place in QUIC, on either path.
  auto refresh = conn.refresh_traffic_keys();
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error().display(), "unexpected error: KeyUpdate is not supported for QUIC connections");
  base::Bytes data{'x'};
  base::ByteView one[] = {data};
  EXPECT_FALSE(conn.write_plaintext(one)) << "application data travels in QUIC packets";
}

TEST(QuicClientHandshake, DraftCodeCarriesTheParametersBothWays) {
  QuicRun run = quic_start(pinned_config(identity().cert_der), {}, true);
  ASSERT_TRUE(run.conn);
  EXPECT_EQ(run.server.client_hello().extensions->quic_transport_parameters_draft, kClientParams);
  EXPECT_FALSE(run.server.client_hello().extensions->quic_transport_parameters);
  Server& s = run.server;
  s.send_plain(hs(s.server_hello()));
  s.enter_handshake_keys();
  msgs::ServerExtensions ext;
  // The server answers under the draft code too. The parameters nevertheless end up in the same
  // quic_transport_params field as with the final code, so a reader of that field need not know
  // which was used.
  ext.quic_transport_parameters_draft = kServerParams;
  s.send_encrypted(s.encrypted_extensions(ext));
  s.send_encrypted(s.certificate());
  s.send_encrypted(s.certificate_verify());
  s.send_encrypted(s.finished());
  auto error = quic_feed(*run.conn, s.take_output());
  ASSERT_FALSE(error) << error->display();
  EXPECT_EQ(run.conn->common().quic_transport_params, kServerParams);
}

// An empty alert means that quic_alert must stay unset although the connection fails. The protocol
// list has a default so that cases which offer none can leave it out.
struct QuicRefusal {
  const char* name;
  std::function<void(Server&)> script;
  TlsError error;
  std::optional<AlertDescription> alert;
  std::vector<base::Bytes> alpn = {};
};

// Sends a complete, valid server flight with a certificate. It stops short of
// enter_traffic_keys(), so a test that wants the traffic keys calls that itself afterwards.
void through_handshake(Server& s, msgs::ServerExtensions ext) {
  s.send_plain(hs(s.server_hello()));
  s.enter_handshake_keys();
  s.send_encrypted(s.encrypted_extensions(std::move(ext)));
  s.send_encrypted(s.certificate());
  s.send_encrypted(s.certificate_verify());
  s.send_encrypted(s.finished());
}

// With no value given, the ticket has no early-data limit at all, which is not the same as a limit
// of 0.
msgs::HandshakeMessagePayload ticket(std::optional<std::uint32_t> max_early) {
  msgs::Tls13NewSessionTicketPayload nst;
  nst.lifetime = 3600;
  nst.age_add = 1;
  nst.nonce = {0};
  nst.ticket = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  nst.extensions.max_early_data_size = max_early;
  return hs(std::move(nst));
}

TEST(QuicClientHandshake, RefusalsBecomeTheQuicAlert) {
  const QuicRefusal cases[] = {
      {"no transport parameters",
       [](Server& s) {
         s.send_plain(hs(s.server_hello()));
         s.enter_handshake_keys();
         s.send_encrypted(s.encrypted_extensions());
       },
       misbehaved(PeerMisbehaved::MissingQuicTransportParameters), AlertDescription::MissingExtension},
      {"no protocol chosen",
       [](Server& s) {
         s.send_plain(hs(s.server_hello()));
         s.enter_handshake_keys();
         // The client offers h3 here and the answer names no protocol. The other cases offer none,
         // so for them the same missing extension is no error.
         s.send_encrypted(s.encrypted_extensions(quic_extensions()));
       },
       TlsError(TlsError::Kind::NoApplicationProtocol), AlertDescription::NoApplicationProtocol, {kH3}},
      {"a TLS KeyUpdate",
       [](Server& s) {
         through_handshake(s, quic_extensions());
         s.send_encrypted(hs(msgs::KeyUpdateBody{tls::KeyUpdateRequest::UpdateNotRequested}));
       },
       misbehaved(PeerMisbehaved::KeyUpdateReceivedInQuicConnection), AlertDescription::UnexpectedMessage},
      {"a handshake message other than a ticket",
       [](Server& s) {
         through_handshake(s, quic_extensions());
         s.send_encrypted(s.certificate());
       },
       inappropriate({tls::HandshakeType::NewSessionTicket}, tls::HandshakeType::Certificate),
       AlertDescription::UnexpectedMessage},
      {"a ticket with a byte limit for early data",
       [](Server& s) {
         through_handshake(s, quic_extensions());
         // On QUIC the limit may only be 0xffffffff, since QUIC's own flow control bounds the
         // data. A byte count such as 16384 breaks that rule; the test after this one has the
         // permitted value accepted.
         s.send_encrypted(ticket(16384));
       },
       misbehaved(PeerMisbehaved::InvalidMaxEarlyDataSize), std::nullopt},
      {"a message that does not decode",
       [](Server& s) { s.send_raw(hex("02000003ffffff")); },
       invalid(tls::InvalidMessageKind::MissingData), AlertDescription::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicRun run = quic_start(pinned_config(identity().cert_der), c.alpn);
    ASSERT_TRUE(run.conn);
    c.script(run.server);
    auto error = quic_feed(*run.conn, run.server.take_output());
    ASSERT_TRUE(error) << "the connection accepted it";
    // For decoding errors only the kind is compared; the finer reason inside may differ from the
    // one in the table.
    if (c.error.kind() == TlsError::Kind::InvalidMessage) {
      EXPECT_EQ(error->kind(), TlsError::Kind::InvalidMessage) << error->display();
    } else {
      EXPECT_EQ(*error, c.error) << error->display();
    }
    EXPECT_EQ(run.conn->common().quic_alert, c.alert);
    EXPECT_TRUE(run.conn->common().tls_out.is_empty());
    // The error is final.
    EXPECT_TRUE(quic_feed(*run.conn, hex("0400000400000000")));
  }
}

TEST(QuicClientHandshake, TicketsKeepTheTransportParametersAndAllowZeroRtt) {
  auto config = pinned_config(identity().cert_der);
  config->allow_early_data = true;
  QuicRun run = quic_start(config);
  ASSERT_TRUE(run.conn);
  through_handshake(run.server, quic_extensions());
  run.server.enter_traffic_keys();
  // The only limit QUIC permits, passed through unchanged into the stored ticket below.
  run.server.send_encrypted(ticket(0xffff'ffff));
  auto error = quic_feed(*run.conn, run.server.take_output());
  ASSERT_FALSE(error) << error->display();
  auto stored = config->resumption.session_store->session_cache_take_tls13_ticket(localhost_name());
  ASSERT_TRUE(stored);
  // The server's parameters are kept with the ticket because a client sending 0-RTT has to respect
  // them before the new connection has told it any.
  EXPECT_EQ(stored->quic_params, kServerParams);
  EXPECT_EQ(stored->max_early_data_size, 0xffff'ffffu);
  // Puts back the ticket that was taken out for the checks.
  config->resumption.session_store->session_cache_insert_tls13_ticket(localhost_name(), std::move(*stored));
}

// 0-RTT on QUIC: the early secret goes to QUIC, never to a record, and no
// EndOfEarlyData is sent.
TEST(QuicClientHandshake, ZeroRttKeysAndNoEndOfEarlyData) {
  // The ticket uses the limit QUIC requires, and its AES-128-GCM-SHA256 suite is the one
  // expect_keys_of_secret() derives keys for.
  auto config = ticketed_config(0xffff'ffff);
  QuicRun run = quic_start(config);
  ASSERT_TRUE(run.conn);
  tls::ClientConnection& conn = *run.conn;
  EXPECT_EQ(conn.data().early_data_state, EarlyDataState::Ready);
  EXPECT_TRUE(run.server.client_hello().extensions->early_data);
  // The state is Ready and the allowance is large, yet nothing is taken: on QUIC this call may not
  // produce records, and the caller protects the data with the 0-RTT keys instead.
  EXPECT_EQ(write_early(conn, "x"), 0u) << "QUIC carries 0-RTT data itself";
  Server& s = run.server;
  s.accept_psk(kPsk);
  // The keys must be available before any server message is fed, since 0-RTT packets go out along
  // with the first hello. The server needs accept_psk() first to reach the same early secret.
  auto zero_rtt = tls::quic_zero_rtt_keys(conn);
  ASSERT_TRUE(zero_rtt);
  expect_keys_of_secret(*zero_rtt->packet, s.client_early_secret(), "quic");

  s.send_plain(hs(s.server_hello()));
  s.enter_handshake_keys();
  auto ext = quic_extensions();
  ext.early_data = true;
  s.send_encrypted(s.encrypted_extensions(ext));
  // The flight is complete without a certificate, as the PSK was accepted.
  s.send_encrypted(s.finished());
  auto error = quic_feed(conn, s.take_output());
  ASSERT_FALSE(error) << error->display();
  EXPECT_EQ(conn.data().early_data_state, EarlyDataState::AcceptedFinished);
  auto out = tls::quic_take_handshake(conn);
  // A single entry that starts with type 20: QUIC marks the end of 0-RTT by the change of packet
  // keys, so the TLS message for it is left out even though the data was accepted.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes[0], 20) << "Finished, with no EndOfEarlyData before it";
  EXPECT_FALSE(tls::quic_zero_rtt_keys(conn)) << "0-RTT is over";
  EXPECT_TRUE(conn.common().tls_out.is_empty());
}

}  // namespace
}  // namespace zelmio::tests
