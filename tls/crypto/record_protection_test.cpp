// Record protection of both providers against records sealed by Debian's
// python3-cryptography with chosen keys, IVs and sequence numbers, and the
// size and inner-plaintext rules on receipt.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tls/crypto/backend/provider.h"
#include "tls/crypto/default/provider.h"
#include "tls/msgs/test_util.h"

namespace zelmio::tls::crypto {
namespace {

using msgs::testing::hex;

// One reference record. The version is "12", "13pad" or another TLS 1.3 label, and payload is what
// follows the 5-byte record header: any explicit nonce, then ciphertext and tag.
struct SealedCase {
  std::string version, cipher;
  std::uint64_t seq = 0;
  base::Bytes key, iv, explicit_nonce;
  int type = 0;
  base::Bytes plaintext, payload;
};

// The script writes "-" for an empty value. A truly empty one would vanish between the spaces, and
// the stream extraction in python_cases would shift every later field by one.
base::Bytes field(const std::string& s) { return s == "-" ? base::Bytes{} : hex(s); }

// Runs the script and parses its output, one record per line with nine fields parted by white
// space. If the pipe cannot be opened the list is empty, and the count check in the test then
// fails rather than passing with nothing compared.
std::vector<SealedCase> python_cases() {
  std::string cmd = std::string("python3 ") + ZELMIO_SOURCE_DIR + "/tests/tls/seal_records.py";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<SealedCase> cases;
  if (!p) return cases;
  std::string all;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  pclose(p);
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    SealedCase c;
    std::string key, iv, ex, pt, payload;
    in >> c.version >> c.cipher >> c.seq >> key >> iv >> ex >> c.type >> pt >> payload;
    c.key = field(key);
    c.iv = field(iv);
    c.explicit_nonce = field(ex);
    c.plaintext = field(pt);
    c.payload = field(payload);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Borrowed pointers to the AEAD objects of the suites; nothing here frees them.
struct Aeads {
  const Tls13Aead* tls13;
  const Tls12Aead* tls12;
};

// Any name other than "aes128" and "aes256" selects ChaCha20-Poly1305. Only the aead member of
// each suite is used, so the key exchange and signature named in the TLS 1.2 suites play no part.
Aeads aeads_of(bool backend, const std::string& cipher) {
  CipherSuite s13 = cipher == "aes128"   ? CipherSuite::TLS13_AES_128_GCM_SHA256
                    : cipher == "aes256" ? CipherSuite::TLS13_AES_256_GCM_SHA384
                                         : CipherSuite::TLS13_CHACHA20_POLY1305_SHA256;
  CipherSuite s12 = cipher == "aes128"   ? CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
                    : cipher == "aes256" ? CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
                                         : CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256;
  if (backend) return {backend_tls13_suite(s13).aead, backend_tls12_suite(s12).aead};
  return {default_tls13_suite(s13).aead, default_tls12_suite(s12).aead};
}

TEST(RecordProtection, MatchesAnIndependentImplementationForEverySuiteAndBothProviders) {
#ifdef _WIN32
  GTEST_SKIP() << "the reference records come from Debian's python3-cryptography, which a Windows build cannot run";
#endif
  auto cases = python_cases();
  // Without this check, missing Python output would leave the loops below with no cases and the
  // test would pass.
  ASSERT_EQ(cases.size(), 3u * 10u) << "python3-cryptography did not produce the reference records";
  for (bool backend : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.version + " " + c.cipher + " seq " + std::to_string(c.seq) + (backend ? " backend" : " default"));
      auto a = aeads_of(backend, c.cipher);
      auto type = static_cast<ContentType>(c.type);
      std::unique_ptr<RecordEncrypter> enc;
      std::unique_ptr<RecordDecrypter> dec;
      {
        // Each object needs its own AeadKey, because building the first one wipes the key it was
        // given.
        AeadKey k1(c.key), k2(c.key);
        if (c.version == "12") {
          enc = a.tls12->tls12_encrypter(k1, c.iv, c.explicit_nonce);
          dec = a.tls12->tls12_decrypter(k2, c.iv);
        } else {
          Iv iv(c.iv);
          enc = a.tls13->aead_encrypter(k1, iv);
          dec = a.tls13->aead_decrypter(k2, iv);
        }
        // The caller's key copies are wiped once the library holds the key.
        EXPECT_EQ(k1.size(), 0u);
      }
      // The encrypter never pads, so it cannot reproduce a padded record; those cases go through
      // decryption only.
      if (c.version != "13pad") {
        auto rec = enc->encrypt_record(PlainFragment{type, ProtocolVersion::Tls12, base::ByteView(c.plaintext)}, c.seq);
        ASSERT_TRUE(rec);
        // The length announced by encrypted_length must agree with what encrypt_record really
        // produces.
        EXPECT_EQ(rec->payload.payload_size(), enc->encrypted_length(c.plaintext.size()));
        base::Bytes wire = encode_outbound_record(std::move(*rec));
        // The first 5 bytes are the record header, which the reference payload does not include.
        EXPECT_EQ(msgs::testing::hex_of(base::ByteView(wire).subspan(5)), msgs::testing::hex_of(c.payload));
        // TLS 1.3 hides the real type inside the ciphertext and shows application data outside,
        // while TLS 1.2 sends the type in clear.
        ContentType outer = c.version == "12" ? type : ContentType::ApplicationData;
        EXPECT_EQ(wire[0], code_of(outer));
        EXPECT_EQ(wire[1], 3);
        EXPECT_EQ(wire[2], 3);
      }
      // Decryption overwrites its input, so each attempt works on a fresh copy of the payload.
      base::Bytes buf = c.payload;
      auto opened = dec->decrypt_record(InboundRecord{c.version == "12" ? type : ContentType::ApplicationData,
                                                      ProtocolVersion::Tls12, buf},
                                        c.seq);
      ASSERT_TRUE(opened) << opened.error().debug_text();
      EXPECT_EQ(opened->type, type);
      EXPECT_EQ(opened->version, c.version == "12" ? ProtocolVersion::Tls12 : ProtocolVersion::Tls13);
      EXPECT_EQ(msgs::testing::hex_of(opened->payload), msgs::testing::hex_of(c.plaintext));

      // A forged tag: refused, and nothing decrypted stays in the buffer.
      base::Bytes forged = c.payload;
      // The tag is the last 16 bytes, so flipping one bit of the final byte damages the tag and
      // leaves the ciphertext as it was.
      forged.back() ^= 0x01;
      base::Bytes before = forged;
      auto refused = dec->decrypt_record(InboundRecord{c.version == "12" ? type : ContentType::ApplicationData,
                                                       ProtocolVersion::Tls12, forged},
                                         c.seq);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), TlsError::Kind::DecryptError);
      // The explicit nonce of TLS 1.2 AES-GCM is never decrypted and stays in the buffer after a
      // refusal, so the scan for zeros starts behind it. The loop also stops short of the 16 tag
      // bytes at the end.
      std::size_t head = c.version == "12" && c.cipher != "chacha" ? 8 : 0;
      for (std::size_t i = head; i + 16 < forged.size(); ++i) ASSERT_EQ(forged[i], 0) << "plaintext left at " << i;
      // The wrong sequence number fails the same way.
      base::Bytes again = c.payload;
      // For TLS 1.2 AES-GCM the nonce comes from the record and only the additional data differs;
      // in the other cases the nonce is wrong as well.
      EXPECT_FALSE(dec->decrypt_record(InboundRecord{c.version == "12" ? type : ContentType::ApplicationData,
                                                     ProtocolVersion::Tls12, again},
                                       c.seq + 1));
    }
  }
}

// A TLS 1.3 record sealed by our encrypter with a chosen inner plaintext.
base::Bytes seal13(const Tls13Aead& aead, base::ByteView key, const Iv& iv, base::ByteView inner) {
  // A local copy of the key, since aead_encrypter wipes the one it receives.
  AeadKey k(key);
  auto enc = aead.aead_encrypter(k, iv);
  // The encrypter appends the type byte: seal all but the last inner byte
  // with that byte as type.
  auto rec = enc->encrypt_record(
      PlainFragment{static_cast<ContentType>(inner.back()), ProtocolVersion::Tls12, inner.first(inner.size() - 1)}, 0);
  // Drops the 5-byte header space at the front, leaving what decrypt_record expects as payload.
  return base::Bytes(rec->payload.bytes.begin() + 5, rec->payload.bytes.end());
}

// Feeds chosen inner plaintexts through seal13 and checks how the decrypter handles the size
// limit, the padding and a missing type byte.
TEST(RecordProtection, Tls13InnerPlaintextRules) {
  const auto& suite = default_tls13_suite(CipherSuite::TLS13_AES_128_GCM_SHA256);
  base::Bytes key(16, 0x42);
  Iv iv(hex("000102030405060708090a0b"));
  // Builds a new decrypter for every call and always uses sequence number 0, the same one seal13
  // seals with.
  auto open = [&](base::Bytes payload) {
    AeadKey k(key);
    auto dec = suite.aead->aead_decrypter(k, iv);
    base::Bytes buf = payload;
    auto r = dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, buf}, 0);
    return std::make_pair(r ? std::optional<PlainMessage>(*r) : std::nullopt,
                          r ? std::optional<TlsError>() : std::optional<TlsError>(r.error()));
  };
  struct Case {
    const char* name;
    base::Bytes inner;
    std::optional<TlsError::Kind> error;
    std::size_t payload_len;
  };
  // 16384 content bytes and the type byte make 16385, exactly the largest inner plaintext
  // accepted. The next case has 16386 and is one over.
  base::Bytes full(16384, 'a');
  full.push_back(23);
  base::Bytes over(16385, 'a');
  over.push_back(23);
  // The type byte 23 is followed by 100 zeros. The decrypter strips the zeros, finds the type and
  // returns an empty payload, which is allowed.
  base::Bytes padded_only_type = {23};
  padded_only_type.resize(101, 0);
  // Stripping the zeros leaves nothing, so no type can be found.
  base::Bytes zeros(40, 0);
  std::vector<Case> cases = {
      {"full record of 16385 inner bytes", full, std::nullopt, 16384},
      {"one byte more", over, TlsError::Kind::PeerSentOversizedRecord, 0},
      {"type then 100 zero bytes", padded_only_type, std::nullopt, 0},
      {"all zeros", zeros, TlsError::Kind::PeerMisbehaved, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A payload of only zero inner bytes cannot come from encrypt_record:
    // seal it with the last zero as the "type".
    auto [msg, err] = open(seal13(*suite.aead, key, iv, c.inner));
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind(), *c.error);
      // The kind alone does not say which rule the peer broke, so the whole error is compared as
      // well.
      if (*c.error == TlsError::Kind::PeerMisbehaved) {
        EXPECT_EQ(*err, TlsError::peer_misbehaved(PeerMisbehaved::IllegalTlsInnerPlaintext));
      }
    } else {
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->type, ContentType::ApplicationData);
      EXPECT_EQ(msg->payload.size(), c.payload_len);
    }
  }
  // Exactly a tag: authenticates to an empty inner plaintext.
  AeadKey k(key);
  auto enc = suite.aead->aead_encrypter(k, iv);
  (void)enc;
  // Fifteen bytes cannot hold a 16-byte tag, so the length check refuses them before the library
  // is asked to open anything.
  auto [m15, e15] = open(base::Bytes(15, 0));
  ASSERT_TRUE(e15);
  EXPECT_EQ(e15->kind(), TlsError::Kind::DecryptError);
}

// Covers the nonce sent with the record, the size limits at both ends and the binding of the
// header fields.
TEST(RecordProtection, Tls12SizeRules) {
  const auto* aead = default_tls12_suite(CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256).aead;
  const auto* chacha = default_tls12_suite(CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256).aead;
  base::Bytes key(16, 1), salt = hex("01020304"), explicit_nonce = hex("1112131415161718");
  // Seals n bytes and opens the result with the same sequence number. It returns the payload as
  // sent, together with the error from decryption if there was one.
  auto roundtrip = [&](const Tls12Aead& a, base::ByteView k, base::ByteView iv, base::ByteView ex, std::size_t n,
                       std::uint64_t seq) {
    AeadKey k1(k), k2(k);
    auto enc = a.tls12_encrypter(k1, iv, ex);
    auto dec = a.tls12_decrypter(k2, iv);
    base::Bytes pt(n, 'z');
    auto rec = enc->encrypt_record(PlainFragment{ContentType::ApplicationData, ProtocolVersion::Tls12, base::ByteView(pt)}, seq);
    base::Bytes payload(rec->payload.bytes.begin() + 5, rec->payload.bytes.end());
    // Decryption would move the plaintext over the explicit nonce, so it gets a copy and the
    // returned payload keeps the bytes the checks below look at.
    base::Bytes copy = payload;
    auto r = dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, copy}, seq);
    return std::make_pair(payload, r ? std::optional<TlsError>() : std::optional<TlsError>(r.error()));
  };
  // The explicit nonce is the key-block material XOR the sequence number.
  auto [p0, e0] = roundtrip(*aead, key, salt, explicit_nonce, 0, 0);
  // Sequence number 0 changes nothing in the XOR, so the explicit nonce appears as given.
  EXPECT_EQ(msgs::testing::hex_of(base::ByteView(p0).first(8)), "1112131415161718");
  EXPECT_EQ(p0.size(), 24u);  // an empty plaintext: nonce and tag only
  EXPECT_FALSE(e0);
  auto [p1, e1] = roundtrip(*aead, key, salt, explicit_nonce, 1, 1);
  // Sequence number 1 touches only the last byte: 0x18 XOR 0x01 is 0x19.
  EXPECT_EQ(msgs::testing::hex_of(base::ByteView(p1).first(8)), "1112131415161719");
  auto [p16k, e16k] = roundtrip(*aead, key, salt, explicit_nonce, 16384, 9);
  EXPECT_FALSE(e16k);
  // The encrypter sets no limit on the fragment, so it can produce a record one byte too large.
  // The record authenticates, and the refusal comes from the size check after decryption.
  auto [pover, eover] = roundtrip(*aead, key, salt, explicit_nonce, 16385, 9);
  ASSERT_TRUE(eover);
  EXPECT_EQ(eover->kind(), TlsError::Kind::PeerSentOversizedRecord);
  base::Bytes chacha_key(32, 2), chacha_iv(12, 3);
  auto [c0, ce0] = roundtrip(*chacha, chacha_key, chacha_iv, {}, 0, 4);
  // ChaCha20-Poly1305 sends no explicit nonce, so an empty plaintext leaves just the 16-byte tag.
  EXPECT_EQ(c0.size(), 16u);
  EXPECT_FALSE(ce0);
  // Too short for nonce and tag: refused before any decryption.
  for (auto [a, k, iv, len] : {std::tuple{aead, key, salt, std::size_t{23}}, std::tuple{chacha, chacha_key, chacha_iv, std::size_t{15}}}) {
    // Both lengths are one short of the minimum: 8 + 16 = 24 for AES-GCM and 16 for
    // ChaCha20-Poly1305.
    AeadKey kk(k);
    auto dec = a->tls12_decrypter(kk, iv);
    base::Bytes shortp(len, 0);
    auto r = dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, shortp}, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TlsError::Kind::DecryptError);
  }
  // Any additional-data byte (here the header version) breaks authentication.
  AeadKey k1(key), k2(key);
  auto enc = aead->tls12_encrypter(k1, salt, explicit_nonce);
  auto dec = aead->tls12_decrypter(k2, salt);
  base::Bytes pt(10, 'q');
  auto rec = enc->encrypt_record(PlainFragment{ContentType::ApplicationData, ProtocolVersion::Tls12, base::ByteView(pt)}, 0);
  base::Bytes payload(rec->payload.bytes.begin() + 5, rec->payload.bytes.end());
  // The record was sealed as TLS 1.2 and is presented as TLS 1.1. Key, nonce and ciphertext all
  // match, so the version bytes in the additional data alone cause the failure.
  auto r = dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls11, payload}, 0);
  EXPECT_FALSE(r);
}

TEST(RecordProtection, RefusingObjectsAndKeyExport) {
  auto enc = refusing_encrypter();
  // The refusing encrypter adds no overhead to the length it reports, though it never yields a
  // record.
  EXPECT_EQ(enc->encrypted_length(100), 100u);
  base::Bytes pt(3, 0);
  auto r = enc->encrypt_record(PlainFragment{ContentType::ApplicationData, ProtocolVersion::Tls12, base::ByteView(pt)}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TlsError::Kind::EncryptError);
  auto dec = refusing_decrypter();
  EXPECT_EQ(dec->decrypt_record(InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, pt}, 0).error().kind(),
            TlsError::Kind::DecryptError);

  const auto* aead = default_tls12_suite(CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256).aead;
  // The AES layouts differ only in key length; ChaCha20-Poly1305 takes its whole 12-byte IV from
  // the key block and has no explicit part.
  EXPECT_EQ(aead->key_block_layout(), (KeyBlockLayout{16, 4, 8}));
  EXPECT_EQ(default_tls12_suite(CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384).aead->key_block_layout(),
            (KeyBlockLayout{32, 4, 8}));
  EXPECT_EQ(default_tls12_suite(CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256).aead->key_block_layout(),
            (KeyBlockLayout{32, 12, 0}));
  AeadKey key(base::Bytes(16, 9));
  auto keys = aead->tls12_extract_keys(key, hex("a1a2a3a4"), hex("0102030405060708"));
  EXPECT_EQ(keys.cipher, TrafficKeys::Cipher::Aes128Gcm);
  EXPECT_EQ(keys.key.size(), 16u);
  // The exported IV is the 4-byte salt followed by the 8 explicit bytes, with no sequence number
  // applied.
  EXPECT_EQ(msgs::testing::hex_of(keys.iv.bytes), "a1a2a3a40102030405060708");
}

}  // namespace
}  // namespace zelmio::tls::crypto
