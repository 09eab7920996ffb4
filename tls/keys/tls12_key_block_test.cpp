// The TLS 1.2 key block against libcrypto's TLS1-PRF, cut by hand: which
// bytes become which key, IV and explicit nonce, checked through records the
// installed pair seals and opens.

#include <gtest/gtest.h>

#include "tls/crypto/default/provider.h"
#include "tls/crypto/test_support.h"
#include "tls/msgs/test_util.h"
#include "tls/keys/tls12_key_block.h"

namespace zelmio::tls::tls12 {
namespace {

using msgs::testing::hex_of;

// The lengths are written out here rather than taken from the suite's layout, so they check it
// independently.
struct PairCase {
  CipherSuite suite;
  const char* md;
  std::size_t key_block_len;
  std::size_t key_len, iv_len;
};

TEST(KeyBlock, CutIntoTheClientEncrypterAndTheServerDecrypter) {
  // Block length is two keys, two IVs and the nonce material: 80 = 64 + 8 + 8, 48 = 32 + 8 + 8,
  // and 88 = 64 + 24 with no nonce bytes for ChaCha20-Poly1305.
  const PairCase cases[] = {
      {CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "SHA384", 80, 32, 4},
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, "SHA256", 48, 16, 4},
      {CipherSuite::TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256, "SHA256", 88, 32, 12},
  };
  // Different fill bytes, so swapping the two randoms changes the key block.
  const base::Bytes master(48, 0x4d), client_random(32, 0xc1), server_random(32, 0x5e);
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_name(c.suite));
    const auto& suite = crypto::default_tls12_suite(c.suite);
    base::Bytes seed = server_random;
    seed.insert(seed.end(), client_random.begin(), client_random.end());
    base::Bytes block =
        tls::testing::libcrypto_tls1_prf(c.md, master, base::as_bytes("key expansion"), seed, c.key_block_len);
    EXPECT_EQ(hex_of(base::view(tls12_key_block(suite, master, client_random, server_random, c.key_block_len))),
              hex_of(block));

    RecordLayer records;
    tls12_make_cipher_pair(suite, master, client_random, server_random, records);
    EXPECT_EQ(records.encrypt_state, DirectionState::KeysPrepared);
    EXPECT_EQ(records.decrypt_state, DirectionState::KeysPrepared);
    // The install also caps the write sequence, at the lower of the suite's limit and the soft
    // limit.
    EXPECT_EQ(records.write_seq_max, std::min(suite.confidentiality_limit, kSeqSoftLimit));

    base::ByteView b(block);
    std::size_t k = c.key_len, i = c.iv_len;
    base::ByteView client_key = b.first(k), server_key = b.subspan(k, k);
    base::ByteView client_iv = b.subspan(2 * k, i), server_iv = b.subspan(2 * k + i, i);
    // What remains after keys and IVs: eight bytes for AES-GCM, none for ChaCha20-Poly1305, where
    // the comparison of wire bytes below is of two empty strings.
    base::ByteView explicit_nonce = b.subspan(2 * k + 2 * i);

    // What we send opens with the client's key and IV; an AES-GCM record
    // carries the key block's explicit-nonce bytes at sequence 0.
    base::Bytes text = base::to_bytes("client to server");
    auto sealed =
        records.encrypter->encrypt_record(PlainFragment{ContentType::ApplicationData, ProtocolVersion::Tls12, base::ByteView(text)}, 0);
    ASSERT_TRUE(sealed);
    base::Bytes wire = encode_outbound_record(std::move(*sealed));
    EXPECT_EQ(hex_of(base::ByteView(wire).subspan(5, explicit_nonce.size())), hex_of(explicit_nonce));
    AeadKey ck(client_key);
    // A peer is built from the bytes cut by hand; it opens the record only if the installed
    // encrypter used the same key and IV.
    auto peer_dec = suite.aead->tls12_decrypter(ck, client_iv);
    auto opened = peer_dec->decrypt_record(
        InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12, std::span<std::uint8_t>(wire).subspan(5)}, 0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(base::as_text(opened->payload), "client to server");

    // What the server sends opens with our installed decrypter.
    AeadKey sk(server_key);
    // A filler unlike the key block's nonce material: the sender's choice travels in the AES-GCM
    // record, and the installed decrypter must take it from there.
    base::Bytes server_nonce(explicit_nonce.size(), 0x77);
    auto peer_enc = suite.aead->tls12_encrypter(sk, server_iv, server_nonce);
    base::Bytes reply = base::to_bytes("server to client");
    auto back = peer_enc->encrypt_record(PlainFragment{ContentType::ApplicationData, ProtocolVersion::Tls12, base::ByteView(reply)}, 0);
    ASSERT_TRUE(back);
    base::Bytes back_wire = encode_outbound_record(std::move(*back));
    // Decryption runs on the bytes past the five-byte record header, at the sequence number the
    // peer sealed with.
    auto ours = records.decrypter->decrypt_record(
        InboundRecord{ContentType::ApplicationData, ProtocolVersion::Tls12,
                      std::span<std::uint8_t>(back_wire).subspan(5)},
        0);
    ASSERT_TRUE(ours);
    EXPECT_EQ(base::as_text(ours->payload), "server to client");
  }
}

}  // namespace
}  // namespace zelmio::tls::tls12
