// QUIC packet and header protection of both providers against the sample
// packets of RFC 9001 appendix A (keys derived here the way a QUIC transport
// derives them), and the mask, nonce and opening rules around them.

#include <gtest/gtest.h>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/crypto/quic.h"
#include "tls/keys/tls13_key_schedule.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::crypto {
namespace {

using msgs::testing::hex;
using msgs::testing::hex_of;
using CS = CipherSuite;

using SuiteLookup = const Tls13CipherSuite& (*)(CipherSuite);
// Lookup functions rather than suites, so each looping test asks both providers for the suite it
// needs and holds them to the same expected bytes.
const std::pair<const char*, SuiteLookup> kProviders[] = {{"default", default_tls13_suite},
                                                         {"backend", backend_tls13_suite}};

// The transport's side of RFC 9001 section 5: key, IV and header key from a
// secret, all with HKDF-Expand-Label.
struct QuicKeys {
  std::unique_ptr<QuicPacketKey> packet;
  std::unique_ptr<QuicHeaderProtectionKey> header;
  base::Bytes key, iv, hp;
};

// The header key has the same length as the packet key, so n sizes both: 16 bytes for AES-128-GCM,
// 32 for the other two suites.
QuicKeys quic_keys(const Tls13CipherSuite& suite, const HashBlock& secret) {
  auto expander = suite.hkdf->hkdf_from_okm(secret);
  std::size_t n = suite.quic->aead_key_length();
  // The buffers get their final size before expansion, because the output length is part of the
  // HKDF label: a wrong size would change the bytes themselves, not just cut them short.
  QuicKeys out{nullptr, nullptr, base::Bytes(n), base::Bytes(kIvLen), base::Bytes(n)};
  EXPECT_TRUE(tls13::hkdf_expand_label_into(*expander, "quic key", {}, out.key));
  EXPECT_TRUE(tls13::hkdf_expand_label_into(*expander, "quic iv", {}, out.iv));
  EXPECT_TRUE(tls13::hkdf_expand_label_into(*expander, "quic hp", {}, out.hp));
  AeadKey key(out.key);
  AeadKey hp(out.hp);
  // Both factories take the key object by reference and leave it empty, so one key object serves
  // for one call.
  out.packet = suite.quic->make_packet_key(key, Iv(out.iv));
  out.header = suite.quic->make_header_key(hp);
  EXPECT_EQ(key.size(), 0u) << "the caller's key bytes are wiped";
  EXPECT_EQ(hp.size(), 0u);
  return out;
}

// Initial secrets of QUIC version 1 for the client's first destination id.
HashBlock initial_secret(const Tls13CipherSuite& suite, std::string_view label) {
  base::Bytes salt = hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  base::Bytes dcid = hex("8394c8f03e515708");
  // Extraction uses the fixed salt and takes the connection id as the input secret, which lets
  // both ends reach the same secrets before any key exchange; the label then separates the two
  // directions.
  auto initial = suite.hkdf->hkdf_extract_secret(base::ByteView(salt), dcid);
  return tls13::hkdf_expand_label_block(*initial, label, {});
}

TEST(QuicKeys, InitialKeysOfAppendixA1) {
  for (auto [name, lookup] : kProviders) {
    const auto& suite = lookup(CS::TLS13_AES_128_GCM_SHA256);
    HashBlock client = initial_secret(suite, "client in");
    HashBlock server = initial_secret(suite, "server in");
    EXPECT_EQ(hex_of(client.view()), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea") << name;
    EXPECT_EQ(hex_of(server.view()), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b") << name;
    auto c = quic_keys(suite, client);
    EXPECT_EQ(hex_of(c.key), "1f369613dd76d5467730efcbe3b1a22d");
    EXPECT_EQ(hex_of(c.iv), "fa044b2f42a3fd3b46fb255c");
    EXPECT_EQ(hex_of(c.hp), "9f50449e04a0e810283a1e9933adedd2");
    auto s = quic_keys(suite, server);
    EXPECT_EQ(hex_of(s.key), "cf3a5331653c364c88f0f379b6067e37");
    EXPECT_EQ(hex_of(s.iv), "0ac1493ca1905853b0bba03e");
    EXPECT_EQ(hex_of(s.hp), "c206b8d9b9f0f37644430b490eeaa314");

    // Appendix A.2: the client Initial's header under the client's hp key.
    base::Bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
    base::Bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
    // The packet number fills the last four of the 22 header bytes, from offset 18. The first mask
    // byte is 0x43, of which a long header uses the low four bits: 0xc3 ^ 0x03 = 0xc0.
    ASSERT_TRUE(c.header->protect_header(sample, header[0], std::span(header).subspan(18, 4)));
    EXPECT_EQ(hex_of(header), "c000000001088394c8f03e5157080000449e7b9aec34") << name;
  }
}

// One whole packet: seal the payload, protect the header from the sample, and
// back again.
void check_packet(const QuicKeys& keys, std::uint64_t packet_number, base::Bytes header, std::size_t pn_offset,
                  std::size_t pn_len, base::Bytes payload, std::string_view want_packet) {
  base::Bytes body = payload;
  // Sealing comes before header protection for two reasons: the unmasked header is the associated
  // data, and the mask is computed from a sample of the finished ciphertext. The body is encrypted
  // in place and the tag returned apart, hence the assembly below.
  auto tag = keys.packet->seal_packet(packet_number, header, body);
  ASSERT_TRUE(tag);
  base::Bytes packet = header;
  packet.insert(packet.end(), body.begin(), body.end());
  packet.insert(packet.end(), tag->begin(), tag->end());
  // The sample starts four bytes after the packet number's start whatever its real length, as a
  // receiver can't yet know it. With offset 18 and two number bytes, the ciphertext begins at 20
  // and the sample at 22. Masking stays below the sample, so the same bytes serve for unmasking.
  base::ByteView sample = base::ByteView(packet).subspan(pn_offset + 4, kQuicSampleLen);
  base::Bytes sample_copy(sample.begin(), sample.end());
  ASSERT_TRUE(keys.header->protect_header(sample_copy, packet[0], std::span(packet).subspan(pn_offset, pn_len)));
  EXPECT_EQ(hex_of(packet), want_packet);

  // The receiver does not know the packet-number length before unmasking:
  // it hands over the longest range.
  ASSERT_TRUE(keys.header->unprotect_header(sample_copy, packet[0], std::span(packet).subspan(pn_offset, 4)));
  // The low two bits hold the packet number length minus one and are readable only after
  // unmasking: 0xc1 gives 18 + 1 + 1 = 20.
  std::size_t header_len = pn_offset + (packet[0] & 0x03) + 1;
  ASSERT_EQ(header_len, header.size());
  EXPECT_EQ(base::Bytes(packet.begin(), packet.begin() + header_len), header);
  // Opening takes ciphertext and tag as one range. It succeeds only if unmasking left alone the
  // ciphertext bytes that lay in the four-byte range past a shorter packet number.
  auto plain = keys.packet->open_packet(packet_number, base::ByteView(packet).first(header_len),
                                        std::span(packet).subspan(header_len));
  ASSERT_TRUE(plain);
  EXPECT_EQ(base::Bytes(plain->begin(), plain->end()), payload);
}

TEST(QuicKeys, ServerInitialOfAppendixA3) {
  for (auto [name, lookup] : kProviders) {
    SCOPED_TRACE(name);
    const auto& suite = lookup(CS::TLS13_AES_128_GCM_SHA256);
    auto keys = quic_keys(suite, initial_secret(suite, "server in"));
    check_packet(keys, 1, hex("c1000000010008f067a5502a4262b50040750001"), 18, 2,
                 hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200"
                     "130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
                     "020304"),
                 "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
                 "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
                 "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
  }
}

TEST(QuicKeys, ChaCha20ShortHeaderOfAppendixA5) {
  for (auto [name, lookup] : kProviders) {
    SCOPED_TRACE(name);
    const auto& suite = lookup(CS::TLS13_CHACHA20_POLY1305_SHA256);
    HashBlock secret(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
    auto keys = quic_keys(suite, secret);
    EXPECT_EQ(hex_of(keys.key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(hex_of(keys.iv), "e0459b3474bdd0e44a41c144");
    EXPECT_EQ(hex_of(keys.hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    // The header carries just the low three bytes of the packet number, 654360564 = 0x2700bff4,
    // while the nonce needs the full value. One payload byte and a 16-byte tag make a 21-byte
    // packet, so the sample, bytes 5 to 20, ends exactly at the packet's end.
    check_packet(keys, 654360564, hex("4200bff4"), 1, 3, hex("01"), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  }
}

TEST(QuicKeys, LimitsAndLengths) {
  struct Row {
    CS suite;
    std::size_t key_len;
    std::uint64_t confidentiality, integrity;
  };
  // The limits count packets: 2^23 sealed and 2^52 failed openings for AES-GCM, 2^36 failed
  // openings for ChaCha20-Poly1305, whose confidentiality limit is the largest 64-bit value and so
  // is not reached in practice.
  const Row rows[] = {{CS::TLS13_AES_128_GCM_SHA256, 16, 1ull << 23, 1ull << 52},
                      {CS::TLS13_AES_256_GCM_SHA384, 32, 1ull << 23, 1ull << 52},
                      {CS::TLS13_CHACHA20_POLY1305_SHA256, 32, ~0ull, 1ull << 36}};
  for (auto [name, lookup] : kProviders) {
    for (const auto& row : rows) {
      const auto& suite = lookup(row.suite);
      ASSERT_NE(suite.quic, nullptr) << name;
      EXPECT_EQ(suite.quic->aead_key_length(), row.key_len);
      EXPECT_FALSE(suite.quic->fips_mode());
      // The secret must be as long as the suite's hash output, 48 bytes for SHA-384 and 32 for
      // SHA-256; its content doesn't affect the values checked here.
      auto keys = quic_keys(suite, HashBlock(base::Bytes(hash_output_len(suite.hash), 7)));
      EXPECT_EQ(keys.packet->confidentiality_limit(), row.confidentiality) << name;
      EXPECT_EQ(keys.packet->integrity_limit(), row.integrity) << name;
      EXPECT_EQ(keys.packet->tag_length(), 16u);
      EXPECT_EQ(keys.header->sample_length(), 16u);
    }
  }
}

TEST(QuicHeaderProtection, MasksOnlyWhatTheFormAndLengthAllow) {
  const auto& suite = default_tls13_suite(CS::TLS13_AES_128_GCM_SHA256);
  auto keys = quic_keys(suite, initial_secret(suite, "client in"));
  // Under this key and sample the mask is 43 7b 9a ec 36 (appendix A.2).
  base::Bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  struct Row {
    std::uint8_t first;
    base::Bytes pn;
    std::uint8_t want_first;
    base::Bytes want_pn;
  };
  // The length is taken from the unmasked first byte. In the third row 0xc1 means two bytes,
  // though its masked form 0xc2 would read as three; protecting reads the bits before masking,
  // unprotecting after.
  const Row rows[] = {
      // Long header: low four bits only; length bits 11 mask all four bytes.
      {0xc3, hex("00000002"), 0xc0, hex("7b9aec34")},
      // Short header: low five bits.
      {0x43, hex("00000002"), 0x40, hex("7b9aec34")},
      // Length bits 01: two of the four bytes given.
      {0xc1, hex("00000002"), 0xc2, hex("7b9a0002")},
      // A range shorter than the length bits say: only what is there.
      {0xc3, hex("0000"), 0xc0, hex("7b9a")},
  };
  for (const auto& row : rows) {
    std::uint8_t first = row.first;
    base::Bytes pn = row.pn;
    ASSERT_TRUE(keys.header->protect_header(sample, first, pn));
    EXPECT_EQ(first, row.want_first) << int(row.first);
    EXPECT_EQ(hex_of(pn), hex_of(row.want_pn)) << int(row.first);
    ASSERT_TRUE(keys.header->unprotect_header(sample, first, pn));
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(pn, row.pn);
  }
}

TEST(QuicHeaderProtection, RefusalsChangeNothing) {
  const auto& suite = backend_tls13_suite(CS::TLS13_CHACHA20_POLY1305_SHA256);
  auto keys = quic_keys(suite, HashBlock(base::Bytes(32, 1)));
  struct Row {
    std::size_t sample_len, pn_len;
    const char* text;
  };
  // Each row is one step outside a limit: the sample must be exactly 16 bytes and the packet
  // number at most four.
  const Row rows[] = {{15, 4, "sample of invalid length"},
                      {17, 4, "sample of invalid length"},
                      {16, 5, "packet number too long"}};
  for (const auto& row : rows) {
    base::Bytes sample(row.sample_len, 9);
    base::Bytes pn(row.pn_len, 0x55);
    std::uint8_t first = 0xc3;
    for (bool protect : {true, false}) {
      auto done = protect ? keys.header->protect_header(sample, first, pn)
                          : keys.header->unprotect_header(sample, first, pn);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), TlsError::Kind::General);
      EXPECT_EQ(done.error().display(), std::string("unexpected error: ") + row.text);
      EXPECT_EQ(first, 0xc3);
      EXPECT_EQ(pn, base::Bytes(row.pn_len, 0x55));
    }
  }
}

TEST(QuicPacketProtection, OpeningEdgesAndPaths) {
  for (auto [name, lookup] : kProviders) {
    SCOPED_TRACE(name);
    for (CS cs : {CS::TLS13_AES_256_GCM_SHA384, CS::TLS13_CHACHA20_POLY1305_SHA256}) {
      const auto& suite = lookup(cs);
      auto keys = quic_keys(suite, HashBlock(base::Bytes(hash_output_len(suite.hash), 3)));
      base::Bytes header = hex("4112");

      // One byte less than the tag, so there is nothing to authenticate; it is reported as the
      // same DecryptError as a failed tag.
      base::Bytes short_buffer(15, 0);
      auto too_short = keys.packet->open_packet(5, header, short_buffer);
      ASSERT_FALSE(too_short);
      EXPECT_EQ(too_short.error().kind(), TlsError::Kind::DecryptError);

      // An empty payload: exactly the tag.
      base::Bytes empty;
      auto tag = keys.packet->seal_packet(5, header, empty);
      ASSERT_TRUE(tag);
      base::Bytes only_tag(tag->begin(), tag->end());
      auto opened = keys.packet->open_packet(5, header, only_tag);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(opened->empty());

      // Path 0 is the plain nonce; another path is another nonce.
      base::Bytes a = hex("0102030405060708"), b = a, c = a;
      // Key, packet number, header and plaintext are equal in the three calls, so a difference in
      // ciphertext can come only from the path's share in the nonce.
      auto ta = keys.packet->seal_packet(9, header, a);
      auto tb = keys.packet->seal_packet_on_path(0, 9, header, b);
      auto tc = keys.packet->seal_packet_on_path(1, 9, header, c);
      ASSERT_TRUE(ta && tb && tc);
      EXPECT_EQ(a, b);
      EXPECT_EQ(*ta, *tb);
      EXPECT_NE(a, c);
      c.insert(c.end(), tc->begin(), tc->end());
      // Opening works in place and a failure wipes the plaintext range, so the attempt on the
      // wrong path gets its own copy and c stays intact for the right one.
      base::Bytes c_wrong_path = c;
      EXPECT_FALSE(keys.packet->open_packet(9, header, c_wrong_path));
      auto on_path = keys.packet->open_packet_on_path(1, 9, header, c);
      ASSERT_TRUE(on_path);
      EXPECT_EQ(hex_of(*on_path), "0102030405060708");

      // A wrong tag, packet number or header fails and leaves no plaintext.
      a.insert(a.end(), ta->begin(), ta->end());
      for (int fault = 0; fault < 3; ++fault) {
        base::Bytes packet = a;
        base::Bytes h = header;
        std::uint64_t pn = 9;
        if (fault == 0) packet.back() ^= 1;
        if (fault == 1) pn = 10;
        if (fault == 2) h[1] ^= 1;
        auto bad = keys.packet->open_packet(pn, h, packet);
        ASSERT_FALSE(bad) << fault;
        EXPECT_EQ(bad.error().kind(), TlsError::Kind::DecryptError);
        // The ciphertext was eight bytes, so the first eight of the buffer are where decrypted
        // data would have stood; they must be zero.
        EXPECT_EQ(base::Bytes(packet.begin(), packet.begin() + 8), base::Bytes(8, 0)) << fault;
      }
    }
  }
}

}  // namespace
}  // namespace zelmio::tls::crypto
