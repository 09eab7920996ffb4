// Shadowsocks UDP packets without sockets: the packet identity, the replay
// window, the layouts the encoder produces, and the decoder's refusals with
// their texts. Server packets are built here from the cipher layer; the
// round trip against an independent server is in tests/shadowsocks.

#include "core/outbound/shadowsocks/udprelay.h"

#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"

namespace zelmio::core::outbound::shadowsocks {
namespace {

using common::Address;
using common::SocketAddrV4;
using M = ShadowsocksMethod;

// Fills len bytes counting up from seed and wrapping at 256, so a test can rebuild the same key
// and a different seed gives a different one: key_of(16, 1) is 1 to 16.
base::Bytes key_of(std::size_t len, std::uint8_t seed) {
  base::Bytes k(len);
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Each session gets a key of the method's length from the same seed, so two sessions of one method
// hold equal key bytes. The identity list is set even when it is empty, which lets the tests
// dereference identity_keys without a check.
SsUdpSession session_for(M method, std::vector<base::Bytes> identity = {}) {
  ShadowsocksServerConfig c{common::Address(SocketAddrV4{{127, 0, 0, 1}, 1}), method, base::SecretString("pw"),
                            base::SecretBytes(key_of(method_key_len(method), 7)), nullptr, std::nullopt,
                            ShadowsocksMode::TcpUdp, std::nullopt};
  auto ids = std::make_shared<std::vector<base::SecretBytes>>();
  for (auto& k : identity) ids->emplace_back(std::move(k));
  c.identity_keys = ids;
  return ss_udp_client_session_new(c);
}

// Most significant byte first: 0x1122 becomes six zero bytes, then 0x11 and 0x22.
void append_be64(base::Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An AEAD-2022 packet as a server sends it.
base::Bytes server_packet(SsUdpSession& s, std::uint64_t ssid, std::uint64_t pid, std::uint8_t type, std::uint64_t ts,
                          std::uint64_t csid, base::ByteView payload) {
  // The families differ in what is sealed. The ChaCha methods put a 24-byte nonce in front and
  // seal the ids together with the body; the AES methods seal only the body and encrypt the 16
  // bytes of ids on their own.
  const bool xchacha = s.method == M::Blake3Chacha20Poly13052022 || s.method == M::Blake3Chacha8Poly13052022;
  base::Bytes out;
  if (xchacha) out = key_of(24, 99);
  std::size_t header = out.size();
  append_be64(out, ssid);
  append_be64(out, pid);
  std::size_t body = out.size();
  out.push_back(type);
  append_be64(out, ts);
  append_be64(out, csid);
  // A padding length of zero in two bytes, so the address follows directly.
  out.push_back(0);
  out.push_back(0);
  EXPECT_TRUE(common::write_address(Address(SocketAddrV4{{10, 0, 0, 9}, 53}), out));
  out.insert(out.end(), payload.begin(), payload.end());
  // Room for the 16-byte tag; the cipher seals in place and needs the span to include it.
  out.resize(out.size() + 16);
  auto cipher = AeadCipher::for_udp_session(s.method, base::view(*s.key), xchacha ? 0 : ssid);
  EXPECT_TRUE(cipher);
  if (xchacha) {
    base::Bytes nonce(out.begin(), out.begin() + 24);
    EXPECT_TRUE(cipher->seal(nonce, std::span(out).subspan(header)));
    return out;
  }
  // The AES nonce is the last 12 bytes of the plain header: the low half of the session id, then
  // the packet id. It must be copied out before the header is encrypted below, or the decoder,
  // which works from the decrypted header, would arrive at another nonce.
  base::Bytes nonce(out.begin() + 4, out.begin() + 16);
  EXPECT_TRUE(cipher->seal(nonce, std::span(out).subspan(body)));
  EXPECT_TRUE(ss2022_encrypt_separate_header(base::view(*s.key), std::span(out).first<16>()));
  return out;
}

// Takes the packet by value because decoding overwrites its buffer. A packet that decodes yields
// "decoded", so an unexpected success shows up as a text mismatch.
std::string decode_error(SsUdpSession& s, base::Bytes packet, std::optional<std::uint64_t> now = {}) {
  auto len = packet.size();
  auto r = ss_decrypt_udp_packet(s, packet, len, now);
  return r ? std::string("decoded") : r.error().display();
}

TEST(SsUdpSession, PacketIdentityCountsFromTwoAndRenewsAtTheEnd) {
  auto s = session_for(M::Blake3Aes128Gcm2022);
  EXPECT_NE(s.client_session_id, 0u);
  EXPECT_EQ(s.packet_id, 1u);
  auto sid = s.client_session_id;
  ss_udp_next_packet_identity(s);
  EXPECT_EQ(s.packet_id, 2u);
  ss_udp_next_packet_identity(s);
  EXPECT_EQ(s.packet_id, 3u);
  EXPECT_EQ(s.client_session_id, sid);
  // No packet id follows 2^64 - 1, so the next call has to start a new session at packet id 1;
  // going on under the old session id would repeat ids already used.
  s.packet_id = UINT64_MAX;
  ss_udp_next_packet_identity(s);
  EXPECT_EQ(s.packet_id, 1u);
  EXPECT_NE(s.client_session_id, 0u);
  EXPECT_NE(s.client_session_id, sid);
}

TEST(SsUdpSession, ReplayWindowRefusesRepeatsAndIdsLeftBehind) {
  SsReplayWindow w;
  // The steps share one window, so their order matters. Once 2000 is the newest id, 977 is 1023
  // behind and still inside the 1024 ids, while 976 is 1024 behind and refused although it was
  // never seen. 1999 is late but new, and 6 is both old and seen.
  struct Step {
    std::uint64_t id;
    bool accepted;
  } steps[] = {{5, true},    {5, false},   {3, true},    {3, false},   {6, true},  {2000, true},
               {977, true},  {976, false}, {1999, true}, {2000, false}, {6, false}, {4000, true}};
  for (const auto& st : steps) EXPECT_EQ(w.accept(st.id), st.accepted) << st.id;
}

TEST(SsUdpSession, AcceptsOnlyItsOwnSessionAndNewPacketIds) {
  auto s = session_for(M::Blake3Aes256Gcm2022);
  SsUdpControl c{s.client_session_id, 77, 1};
  EXPECT_TRUE(ss_udp_accept_control(s, c));
  EXPECT_FALSE(ss_udp_accept_control(s, c));  // the same packet again
  c.packet_id = 2;
  EXPECT_TRUE(ss_udp_accept_control(s, c));
  // Packet id 1 was already used under session 77 and passes again here, because each server
  // session has a window of its own.
  c.server_session_id = 78;  // the server started a new session
  c.packet_id = 1;
  EXPECT_TRUE(ss_udp_accept_control(s, c));
  // Packet id 9 is new, so only the foreign client session id can cause this refusal.
  c.client_session_id ^= 1;
  c.packet_id = 9;
  EXPECT_FALSE(ss_udp_accept_control(s, c));
}

TEST(SsUdpPacket, LayoutsOfTheFamilies) {
  const Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  // Must not be empty: an empty payload gets random padding under the AEAD-2022 methods, and the
  // exact sizes below would not hold.
  const base::Bytes payload(100, 0x61);
  // The overhead is the IV for the stream ciphers, and salt plus 16-byte tag for AEAD: 16 + 16 for
  // Aes128Gcm, 32 + 16 for Aes256Gcm. AEAD-2022 adds 16 (ids) + 1 (type) + 8 (timestamp) + 2
  // (padding length) + 16 (tag) = 43, and the ChaCha methods 24 more for the nonce. The address is
  // 1 type byte, 4 for IPv4 and 2 for the port.
  struct Case {
    M method;
    std::size_t overhead;  // bytes besides the 7-byte address and the payload
  } cases[] = {
      {M::None, 0},          {M::Table, 0},     {M::Rc4, 0},        {M::Chacha20Ietf, 12}, {M::Aes256Cfb, 16},
      {M::Aes128Gcm, 32},    {M::Aes256Gcm, 48}, {M::Chacha20IetfPoly1305, 48},
      {M::Blake3Aes128Gcm2022, 43}, {M::Blake3Chacha8Poly13052022, 24 + 43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(method_facts(c.method).name);
    auto s = session_for(c.method);
    base::Bytes out;
    ASSERT_TRUE(ss_encrypt_udp_packet(s, target, s.client_session_id, 2, *s.identity_keys, payload, out));
    EXPECT_EQ(out.size(), c.overhead + 7 + payload.size());
  }
}

TEST(SsUdpPacket, IdentityHeadersOnlyForTheAesMethods) {
  const Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  const base::Bytes payload(10, 1);
  auto plain = session_for(M::Blake3Aes128Gcm2022);
  auto with_two = session_for(M::Blake3Aes128Gcm2022, {key_of(16, 1), key_of(16, 2)});
  auto chacha = session_for(M::Blake3Chacha20Poly13052022, {key_of(32, 1)});
  base::Bytes a, b, c;
  ASSERT_TRUE(ss_encrypt_udp_packet(plain, target, 1, 2, *plain.identity_keys, payload, a));
  ASSERT_TRUE(ss_encrypt_udp_packet(with_two, target, 1, 2, *with_two.identity_keys, payload, b));
  ASSERT_TRUE(ss_encrypt_udp_packet(chacha, target, 1, 2, *chacha.identity_keys, payload, c));
  // One 16-byte identity header for each of the two keys: 43 + 7 + 10 = 60 bytes grow to 92.
  EXPECT_EQ(b.size(), a.size() + 32);
  // The 24 bytes are the nonce alone; the identity key given to the ChaCha session adds nothing.
  EXPECT_EQ(c.size(), a.size() + 24);
}

TEST(SsUdpPacket, EmptyPayloadGetsPaddingOfUpTo900Bytes) {
  const Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  auto s = session_for(M::Blake3Aes256Gcm2022);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 30; ++i) {
    base::Bytes out;
    ASSERT_TRUE(ss_encrypt_udp_packet(s, target, 1, 2, *s.identity_keys, {}, out));
    ASSERT_GE(out.size(), 43u + 7);
    ASSERT_LE(out.size(), 43u + 7 + 900);
    sizes.insert(out.size());
  }
  // A fixed padding length would give the same size 30 times.
  EXPECT_GT(sizes.size(), 1u);
}

TEST(SsUdpPacket, LongNamesCannotBeSent) {
  auto s = session_for(M::Aes128Gcm);
  base::Bytes out;
  auto r = ss_encrypt_udp_packet(s, Address(common::DomainName{std::string(256, 'a'), 53}), 1, 2, {}, {}, out);
  EXPECT_FALSE(r);
  // A refused target must leave nothing in out, not even a salt, since the encoder appends to a
  // buffer its caller owns.
  EXPECT_TRUE(out.empty());
}

TEST(SsUdpPacket, ServerPacketsOfTheAead2022Methods) {
  // A fixed clock, so the limits and the numbers in the error texts are exact.
  const std::uint64_t now = 1'700'000'000;
  const base::Bytes payload = {'p', 'o', 'n', 'g'};
  for (M m : {M::Blake3Aes128Gcm2022, M::Blake3Aes256Gcm2022, M::Blake3Chacha20Poly13052022,
              M::Blake3Chacha8Poly13052022}) {
    SCOPED_TRACE(method_facts(m).name);
    auto s = session_for(m);
    // Exactly 30 s old is the oldest timestamp still accepted; 31 s either way is refused below.
    auto packet = server_packet(s, 0x1122, 7, 1, now - 30, s.client_session_id, payload);
    auto len = packet.size();
    auto r = ss_decrypt_udp_packet(s, packet, len, now);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->payload_len, payload.size());
    // Decoding happens in place and moves the payload to the front of packet itself, over the
    // header bytes.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin()));
    EXPECT_EQ(r->source, Address(SocketAddrV4{{10, 0, 0, 9}, 53}));
    ASSERT_TRUE(r->control);
    EXPECT_EQ(*r->control, (SsUdpControl{s.client_session_id, 0x1122, 7}));

    EXPECT_EQ(decode_error(s, server_packet(s, 1, 1, 1, now - 31, 5, payload), now),
              "invalid timestamp 1699999969 - now 1700000000 = -31");
    EXPECT_EQ(decode_error(s, server_packet(s, 1, 1, 1, now + 31, 5, payload), now),
              "invalid timestamp 1700000031 - now 1700000000 = 31");
    EXPECT_EQ(decode_error(s, server_packet(s, 1, 1, 0, now, 5, payload), now),
              "invalid socket type, expecting 0x1, but found 0x0");
    auto forged = server_packet(s, 1, 1, 1, now, 5, payload);
    // The last 16 bytes are the tag and the 4 before them the payload, so this flips a bit in the
    // first payload byte and the tag no longer matches.
    forged[forged.size() - 20] ^= 1;
    EXPECT_EQ(decode_error(s, forged, now), "decrypt payload error");
    std::size_t min = (m == M::Blake3Chacha20Poly13052022 || m == M::Blake3Chacha8Poly13052022 ? 24 : 0) + 43;
    // No clock is passed: the length is refused before a timestamp could be read.
    EXPECT_EQ(decode_error(s, base::Bytes(min - 1, 0)),
              "packet too short, at least " + std::to_string(min) + " bytes, but found " +
                  std::to_string(min - 1) + " bytes");
  }
}

TEST(SsUdpPacket, DecoderRefusalsOfTheOtherFamilies) {
  auto aead = session_for(M::Aes128Gcm);
  EXPECT_EQ(decode_error(aead, base::Bytes(3, 1)), "packet too short for salt, at least 16 bytes, but only 3 bytes");
  // Exactly one salt and nothing after it, so the complaint moves on from the salt to the tag.
  EXPECT_EQ(decode_error(aead, base::Bytes(16, 1)), "packet too short for tag, at least 16 bytes, but only 0 bytes");
  // Long enough for salt and tag, so this one gets as far as the cipher and fails its check.
  EXPECT_EQ(decode_error(aead, base::Bytes(40, 1)), "decrypt payload failed");
  // A valid tag over nothing: no address to read.
  base::Bytes empty = key_of(16, 3);
  // 16 bytes of salt and 16 for the tag, with no plaintext between them. Sealing with a fresh
  // cipher uses its first nonce, the zero nonce of UDP packets, so decryption succeeds and the
  // address parser is what fails.
  empty.resize(32);
  auto c = AeadCipher::for_salt(M::Aes128Gcm, base::view(*aead.key), base::ByteView(empty).first(16));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->seal_next(std::span(empty).subspan(16)));
  EXPECT_EQ(decode_error(aead, empty), "invalid address in packet, address parse from buffer occur error");

  auto stream = session_for(M::Aes256Cfb);
  EXPECT_EQ(decode_error(stream, base::Bytes(5, 1)), "packet too short, at least 16 bytes, but only 5 bytes");
  auto none = session_for(M::None);
  EXPECT_EQ(decode_error(none, base::Bytes{9, 1, 2}), "invalid address in packet, address type not support ,type:9");
}

TEST(SsUdpPacket, RoundTripThroughTheNoneAndStreamDecoders) {
  // Without a server side of our own: the none family, and a stream method
  // whose cipher is its own inverse under the same IV.
  const Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  const base::Bytes payload = {1, 2, 3};
  // Both ciphers XOR the data with a keystream, and the packet carries its IV, so the session can
  // decode what it encoded itself.
  for (M m : {M::None, M::Aes128Ctr, M::Chacha20Ietf}) {
    auto s = session_for(m);
    base::Bytes out;
    ASSERT_TRUE(ss_encrypt_udp_packet(s, target, 1, 2, {}, payload, out));
    auto len = out.size();
    auto r = ss_decrypt_udp_packet(s, out, len);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->source, target);
    EXPECT_EQ(base::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r->payload_len)), payload);
    EXPECT_FALSE(r->control);
  }
}

TEST(SsUdpCipherCache, SessionsWithEqualKeysGetCiphersOfTheirOwn) {
  const Address target = SocketAddrV4{{192, 0, 2, 1}, 53};
  auto a = session_for(M::Blake3Aes256Gcm2022);
  auto b = session_for(M::Blake3Aes256Gcm2022);
  // Key bytes, method and session id 42 are all equal for a and b, which leaves key_id as the only
  // thing that can separate their cache entries.
  ASSERT_EQ(*a.key, *b.key);
  // Other tests on this thread may have left entries behind, so only the growth is compared.
  auto before = ss2022_udp_cipher_cache_size();
  base::Bytes out;
  ASSERT_TRUE(ss_encrypt_udp_packet(a, target, 42, 2, {}, {}, out));
  // Another packet id in the same session reuses the cached cipher, hence one new entry for two
  // packets.
  ASSERT_TRUE(ss_encrypt_udp_packet(a, target, 42, 3, {}, {}, out));
  EXPECT_EQ(ss2022_udp_cipher_cache_size(), before + 1);
  ASSERT_TRUE(ss_encrypt_udp_packet(b, target, 42, 2, {}, {}, out));
  EXPECT_EQ(ss2022_udp_cipher_cache_size(), before + 2);
}

}  // namespace
}  // namespace zelmio::core::outbound::shadowsocks
