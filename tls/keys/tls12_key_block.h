#pragma once
// TLS 1.2 record keys (RFC 5246 section 6.3): the key block expanded from
// the master secret and cut into the client's write key and IV, the
// server's, and the explicit-nonce material of the AES-GCM suites. Only AEAD
// suites exist, so there are no MAC keys.

#include <span>

#include "base/secret.h"
#include "tls/crypto/crypto.h"
#include "tls/record_layer/common_state.h"

namespace zelmio::tls::tls12 {

// PRF(master_secret, "key expansion", server_random + client_random).
base::SecretBytes tls12_key_block(const Tls12CipherSuite& suite, base::ByteView master_secret,
                                  base::ByteView client_random, base::ByteView server_random, std::size_t length);

// The key block cut in its order: client write key, server write key,
// client IV, server IV, explicit-nonce material (views into `block`).
struct KeyBlockParts {
  AeadKey client_key;
  AeadKey server_key;
  base::ByteView client_iv;
  base::ByteView server_iv;
  base::ByteView explicit_nonce;
};
KeyBlockParts tls12_cut_key_block(const KeyBlockLayout& layout, base::ByteView block);

// Installs the client's encrypter and the server's decrypter made from the
// key block. Both are prepared, not active: each direction becomes active at
// its ChangeCipherSpec. The key block is wiped afterwards.
void tls12_make_cipher_pair(const Tls12CipherSuite& suite, base::ByteView master_secret, base::ByteView client_random,
                            base::ByteView server_random, RecordLayer& records);

}  // namespace zelmio::tls::tls12
