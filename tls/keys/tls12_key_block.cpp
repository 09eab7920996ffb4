/*
 * Expands the TLS 1.2 master secret into one block, cuts it by the suite's layout and hands the
 * record layer a decrypter made from the server's pieces and an encrypter made from the client's.
 * That pairing fits the client's end of a connection.
 */
#include "tls/keys/tls12_key_block.h"

namespace zelmio::tls::tls12 {

base::SecretBytes tls12_key_block(const Tls12CipherSuite& suite, base::ByteView master_secret,
                                  base::ByteView client_random, base::ByteView server_random, std::size_t length) {
  // The server's random comes first, the reverse of the order used to derive the master secret.
  base::Bytes seed(server_random.begin(), server_random.end());
  seed.insert(seed.end(), client_random.begin(), client_random.end());
  base::Bytes block(length, 0);
  suite.prf->prf_for_secret(block, master_secret, base::as_bytes("key expansion"), seed);
  // The vector's buffer moves into the wiping holder; nothing is copied.
  return base::SecretBytes(std::move(block));
}

KeyBlockParts tls12_cut_key_block(const KeyBlockLayout& layout, base::ByteView block) {
  // Each call takes the next bytes and shortens the view, so the order of the calls is the layout.
  // For AES-128-GCM, 48 bytes become 16, 16, 4, 4 and 8.
  auto take = [&block](std::size_t n) {
    base::ByteView piece = block.first(n);
    block = block.subspan(n);
    return piece;
  };
  KeyBlockParts parts;
  parts.client_key.assign(take(layout.key_len));
  parts.server_key.assign(take(layout.key_len));
  parts.client_iv = take(layout.fixed_iv_len);
  parts.server_iv = take(layout.fixed_iv_len);
  parts.explicit_nonce = take(layout.explicit_nonce_len);
  return parts;
}

void tls12_make_cipher_pair(const Tls12CipherSuite& suite, base::ByteView master_secret, base::ByteView client_random,
                            base::ByteView server_random, RecordLayer& records) {
  const KeyBlockLayout layout = suite.aead->key_block_layout();
  base::SecretBytes block =
      tls12_key_block(suite, master_secret, client_random, server_random, layout.key_block_len());
  // The keys are copied, but the IVs and nonce still point into block, which must live until both
  // ciphers are made.
  KeyBlockParts parts = tls12_cut_key_block(layout, base::view(block));
  records.set_decrypter(suite.aead->tls12_decrypter(parts.server_key, parts.server_iv), DirectionState::KeysPrepared);
  records.set_encrypter(suite.aead->tls12_encrypter(parts.client_key, parts.client_iv, parts.explicit_nonce),
                        suite.confidentiality_limit, DirectionState::KeysPrepared);
}

}  // namespace zelmio::tls::tls12
