/*
 * Holds the ciphers behind the Shadowsocks methods: byte-stream ciphers without authentication,
 * AEAD ciphers for chunks and datagrams, and the AES-encrypted headers of the 2022 methods. Each
 * factory checks the method's family and the input lengths before it derives anything, and the
 * later steps rely on those checks. An AEAD cipher runs on a subkey derived from the key and a
 * salt or session id, except for the 2022 ChaCha methods over UDP, which use the key directly.
 * Derived keys are wiped from the stack once a cipher has been made from them.
 */
#include "core/outbound/shadowsocks/cipher.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/crypto/aes_block.h"
#include "core/crypto/blake3.h"
#include "core/crypto/digest.h"

namespace zelmio::core::outbound::shadowsocks {

namespace {

using M = ShadowsocksMethod;

base::VoidResult check_len(ShadowsocksMethod method, std::string_view what, std::size_t expected,
                           std::size_t got) {
  if (expected == got) return {};
  // The message names lengths and never contents, for example "needs a key of 32 bytes, got 16",
  // so no key bytes end up in an error text.
  return base::fail(base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " needs a " +
                                                         std::string(what) + " of " + std::to_string(expected) +
                                                         " bytes, got " + std::to_string(got));
}

base::IoError not_of_family(ShadowsocksMethod method, std::string_view family) {
  return {base::IoErrorKind::InvalidInput, std::string(method_facts(method).name) + " is not " + std::string(family)};
}

// libcrypto's name for the block-cipher stream methods 3 to 32.
std::string evp_stream_name(ShadowsocksMethod method) {
  // The enumerator values themselves are used in arithmetic, so inserting or renumbering a method
  // in this range changes the cipher that is looked up.
  auto n = static_cast<int>(method);
  // 3..5 ctr; 6..14 cfb1/cfb8/cfb per key size; 15..17 ofb; then the same
  // layout again for Camellia from 18.
  bool camellia = n >= 18;
  // Method 25 maps to i = 10: (10 - 6) / 3 = 1 gives 192 bits and (10 - 6) % 3 = 1 gives CFB8, so
  // the name is CAMELLIA-192-CFB8.
  int i = camellia ? n - 18 + 3 : n;
  std::string bits;
  std::string mode;
  if (i <= 5) {
    bits = std::to_string(128 + 64 * (i - 3));
    mode = "CTR";
  } else if (i <= 14) {
    bits = std::to_string(128 + 64 * ((i - 6) / 3));
    static constexpr const char* kCfb[] = {"CFB1", "CFB8", "CFB"};
    mode = kCfb[(i - 6) % 3];
  } else {
    bits = std::to_string(128 + 64 * (i - 15));
    mode = "OFB";
  }
  return std::string(camellia ? "CAMELLIA-" : "AES-") + bits + "-" + mode;
}

// The AEAD-2022 session subkey: BLAKE3 derive-key over the key followed by
// the salt (streams) or the big-endian session id (UDP).
void blake3_session_subkey(base::ByteView key, base::ByteView salt, std::span<std::uint8_t> out) {
  auto h = crypto::Blake3::derive_key_mode(kSessionSubkeyContext);
  // Key and salt are hashed back to back with no length between them. That stays unambiguous
  // because the callers fix the key length by method, and the salt is either checked too or the
  // 8-byte id.
  h.update(key);
  h.update(salt);
  h.finalize(out);
}

}  // namespace

StreamCipher::Table::~Table() { base::secure_zero(map.data(), map.size()); }

namespace {

// 1023 stable sorts of the byte values, round i ordering them by a mod
// (value + i): a few milliseconds of CPU.
std::array<std::uint8_t, 256> build_table(std::uint64_t a) {
  std::array<std::uint8_t, 256> table;
  std::iota(table.begin(), table.end(), 0);
  std::array<std::uint64_t, 256> rank;
  for (std::uint64_t i = 1; i < 1024; ++i) {
    // The ranks are worked out once per round, so the sort compares stored numbers and does no
    // division. x + i is at least 1, so the remainder is always defined.
    for (std::uint64_t x = 0; x < 256; ++x) rank[x] = a % (x + i);
    // Values of equal rank must keep their order from the round before; an unstable sort would
    // give another table, and the peer could not decode the data. With a = 10, round 1 gives the
    // values 0, 1, 4 and 9 rank 0 and the values 2 and 8 rank 1, so the table begins 0, 1, 4, 9,
    // 2, 8.
    std::stable_sort(table.begin(), table.end(), [&](std::uint8_t l, std::uint8_t r) { return rank[l] < rank[r]; });
  }
  base::secure_zero(rank.data(), sizeof rank);
  return table;
}

// Every connection, and every datagram, of a table line makes two ciphers
// from the same password, so each thread keeps the last table it built: a
// line's table is then sorted once per thread, not twice per connection.
// The entry holds no more than the line's configuration already does.
struct LastTable {
  std::uint64_t seed = 0;
  // A seed of 0 is a possible digest value, so the seed alone cannot tell an unfilled entry from a
  // filled one.
  bool valid = false;
  std::array<std::uint8_t, 256> table{};
  ~LastTable() {
    base::secure_zero(table.data(), table.size());
    base::secure_zero(&seed, sizeof seed);
  }
};

}  // namespace

base::Result<std::array<std::uint8_t, 256>> ss_table_map(std::string_view password, CipherDirection direction) {
  auto digest = crypto::md5({base::as_bytes(password)});
  if (!digest) return std::unexpected(digest.error());
  std::uint64_t a = 0;
  // Reads the first 8 digest bytes as a little-endian number: byte 7 goes in first and is shifted
  // to the top, byte 0 ends up lowest. A digest starting 01 02 followed by six zero bytes gives
  // 0x0201.
  for (int i = 7; i >= 0; --i) a = (a << 8) | (*digest)[i];
  base::secure_zero(digest->data(), digest->size());

  thread_local LastTable last;
  // Comparing seeds is enough, as the table depends on nothing else. Being thread_local, the entry
  // needs no lock, and callers get a copy that a later rebuild does not change.
  if (!last.valid || last.seed != a) {
    last.table = build_table(a);
    last.seed = a;
    last.valid = true;
  }
  a = 0;
  if (direction == CipherDirection::Encrypt) return last.table;
  std::array<std::uint8_t, 256> inverse;
  // The table is a permutation, so this loop writes each slot of the uninitialised array exactly
  // once. If the table maps 5 to 9, inverse[9] becomes 5.
  for (int x = 0; x < 256; ++x) inverse[last.table[x]] = static_cast<std::uint8_t>(x);
  return inverse;
}

base::Result<StreamCipher> StreamCipher::create(ShadowsocksMethod method, CipherDirection direction,
                                                base::ByteView key, base::ByteView iv, std::string_view password) {
  if (method_family(method) != MethodFamily::Stream) {
    return std::unexpected(not_of_family(method, "a stream method"));
  }
  // The fixed-size first<>() calls in the ChaCha case rely on these two checks, since a span must
  // hold at least as many bytes as are asked of it.
  if (auto ok = check_len(method, "key", method_key_len(method), key.size()); !ok) return std::unexpected(ok.error());
  if (auto ok = check_len(method, "IV", method_iv_len(method), iv.size()); !ok) return std::unexpected(ok.error());

  switch (method) {
    // The map comes from the password and the direction alone; key and IV have had their lengths
    // checked and are not used further.
    case M::Table: {
      auto map = ss_table_map(password, direction);
      if (!map) return std::unexpected(map.error());
      auto table = std::make_unique<Table>();
      table->map = *map;
      base::secure_zero(map->data(), map->size());
      return StreamCipher(method, std::move(table));
    }
    case M::Rc4Md5: {
      // The RC4 key of each stream is MD5(key || IV).
      auto stream_key = crypto::md5({key, iv});
      if (!stream_key) return std::unexpected(stream_key.error());
      // RC4 takes no IV, so an empty one is passed; the IV has its effect through the MD5 above.
      auto c = crypto::EvpStreamCipher::create("RC4", *stream_key, {}, direction);
      base::secure_zero(stream_key->data(), stream_key->size());
      if (!c) return std::unexpected(c.error());
      return StreamCipher(method, std::move(*c));
    }
    case M::Rc4: {
      auto c = crypto::EvpStreamCipher::create("RC4", key, {}, direction);
      if (!c) return std::unexpected(c.error());
      return StreamCipher(method, std::move(*c));
    }
    case M::Chacha20Ietf:
      // The IETF layout with the block counter starting at zero.
      return StreamCipher(method, crypto::ChaChaCipher(crypto::ChaChaRounds::R20, key.first<crypto::kChaChaKeyLen>(),
                                                       iv.first<crypto::kChaChaNonceLen>(), 0));
    // Any stream method without a case of its own lands here and gets its name by arithmetic, so a
    // new method outside the 3 to 32 layout needs its own case.
    default: {
      auto c = crypto::EvpStreamCipher::create(evp_stream_name(method), key, iv, direction);
      if (!c) return std::unexpected(c.error());
      return StreamCipher(method, std::move(*c));
    }
  }
}

base::VoidResult StreamCipher::apply(std::span<std::uint8_t> data) {
  if (auto* table = std::get_if<std::unique_ptr<Table>>(&impl_)) {
    for (auto& b : data) b = (*table)->map[b];
    return {};
  }
  if (auto* chacha = std::get_if<crypto::ChaChaCipher>(&impl_)) {
    chacha->apply(data);
    return {};
  }
  // The last of the three kinds that create stores, and the one whose result can be an error. A
  // fourth kind without a branch above would make std::get throw.
  return std::get<crypto::EvpStreamCipher>(impl_).apply(data);
}

base::VoidResult ss_session_subkey(ShadowsocksMethod method, base::ByteView key, base::ByteView salt,
                                   std::span<std::uint8_t> out) {
  auto family = method_family(method);
  if (family != MethodFamily::Aead && family != MethodFamily::Aead2022) {
    return std::unexpected(not_of_family(method, "an AEAD method"));
  }
  if (auto ok = check_len(method, "key", method_key_len(method), key.size()); !ok) return ok;
  if (auto ok = check_len(method, "salt", method_salt_len(method), salt.size()); !ok) return ok;
  // BLAKE3 fills a buffer of whatever size it is given, so without this check a wrong size would
  // go unnoticed and yield a key of the wrong length.
  if (auto ok = check_len(method, "subkey buffer", method_key_len(method), out.size()); !ok) return ok;
  // The two families derive differently from the same inputs; mixing them up raises no error here
  // but gives a subkey the peer does not share.
  if (family == MethodFamily::Aead) return crypto::hkdf_sha1(key, salt, base::as_bytes(kAeadSubkeyInfo), out);
  blake3_session_subkey(key, salt, out);
  return {};
}

namespace {

crypto::AeadAlgorithm stream_aead(ShadowsocksMethod method) {
  switch (method) {
    case M::Aes128Gcm:
    case M::Blake3Aes128Gcm2022: return crypto::AeadAlgorithm::Aes128Gcm;
    case M::Aes256Gcm:
    case M::Blake3Aes256Gcm2022: return crypto::AeadAlgorithm::Aes256Gcm;
    case M::Blake3Chacha8Poly13052022: return crypto::AeadAlgorithm::ChaCha8Poly1305;
    // This also catches methods that are no AEAD at all, so callers must have refused those
    // before: for_salt does it through ss_session_subkey, for_udp_session with its own family
    // check.
    default: return crypto::AeadAlgorithm::ChaCha20Poly1305;
  }
}

}  // namespace

base::Result<AeadCipher> AeadCipher::for_salt(ShadowsocksMethod method, base::ByteView key, base::ByteView salt) {
  std::array<std::uint8_t, 32> subkey_buf;
  // The family has not been checked yet, so the key length may be that of any method; the minimum
  // keeps the span inside the 32-byte buffer until ss_session_subkey refuses a wrong method.
  auto subkey = std::span(subkey_buf).first(std::min(method_key_len(method), subkey_buf.size()));
  auto derived = ss_session_subkey(method, key, salt, subkey);
  if (!derived) return std::unexpected(derived.error());
  auto aead = crypto::Aead::create(stream_aead(method), subkey);
  // Wiped before the result is looked at, so the subkey is cleared whether or not the cipher could
  // be made.
  base::secure_zero(subkey_buf.data(), subkey_buf.size());
  if (!aead) return std::unexpected(aead.error());
  return AeadCipher(method, std::move(*aead));
}

base::Result<AeadCipher> AeadCipher::for_udp_session(ShadowsocksMethod method, base::ByteView key,
                                                     std::uint64_t session_id) {
  if (!is_aead2022(method)) return std::unexpected(not_of_family(method, "an AEAD-2022 method"));
  if (auto ok = check_len(method, "key", method_key_len(method), key.size()); !ok) {
    return std::unexpected(ok.error());
  }
  // These two take the key as it is, with the extended-nonce variant of their cipher, and the
  // session id has no influence. The AES methods below derive a subkey for each session instead.
  if (method == M::Blake3Chacha20Poly13052022 || method == M::Blake3Chacha8Poly13052022) {
    auto alg = method == M::Blake3Chacha20Poly13052022 ? crypto::AeadAlgorithm::XChaCha20Poly1305
                                                       : crypto::AeadAlgorithm::XChaCha8Poly1305;
    auto aead = crypto::Aead::create(alg, key);
    if (!aead) return std::unexpected(aead.error());
    return AeadCipher(method, std::move(*aead));
  }
  std::array<std::uint8_t, 8> id;
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so the id 0x0102 becomes six
  // zero bytes, then 01 02.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  std::array<std::uint8_t, 32> subkey_buf;
  auto subkey = std::span(subkey_buf).first(method_key_len(method));
  blake3_session_subkey(key, id, subkey);
  auto aead = crypto::Aead::create(stream_aead(method), subkey);
  base::secure_zero(subkey_buf.data(), subkey_buf.size());
  if (!aead) return std::unexpected(aead.error());
  return AeadCipher(method, std::move(*aead));
}

base::VoidResult AeadCipher::seal(base::ByteView nonce, std::span<std::uint8_t> chunk) {
  // The chunk is the plaintext followed by room for the tag: 5 bytes of payload need a chunk of 5
  // + kAeadTagLen. A chunk of exactly the tag's length is valid and seals an empty body.
  if (chunk.size() < crypto::kAeadTagLen) {
    return base::fail(base::IoErrorKind::InvalidInput, "chunk has no room for the tag");
  }
  auto body = chunk.first(chunk.size() - crypto::kAeadTagLen);
  auto tag = chunk.last<crypto::kAeadTagLen>();
  return aead_.seal(nonce, {}, body, tag);
}

base::VoidResult AeadCipher::open(base::ByteView nonce, std::span<std::uint8_t> chunk) {
  if (chunk.size() < crypto::kAeadTagLen) {
    // The kind is InvalidData, where sealing reports InvalidInput: here the short chunk is
    // received data, there it is the caller's buffer. After a successful open the plaintext is the
    // chunk without its last kAeadTagLen bytes.
    return base::fail(base::IoErrorKind::InvalidData, "chunk shorter than the tag");
  }
  auto body = chunk.first(chunk.size() - crypto::kAeadTagLen);
  std::array<std::uint8_t, crypto::kAeadTagLen> tag;
  std::copy(chunk.end() - crypto::kAeadTagLen, chunk.end(), tag.begin());
  return aead_.open(nonce, {}, body, tag);
}

void AeadCipher::bump_nonce() {
  // The nonce is a little-endian counter, and a byte that wraps to 0 carries into the next. FF 00
  // becomes 00 01, while 01 00 becomes 02 00 and stops at the first byte.
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

base::VoidResult AeadCipher::seal_next(std::span<std::uint8_t> chunk) {
  auto r = seal(nonce_, chunk);
  // The nonce advances even when sealing failed, so no two calls in a row share one. Under a
  // repeated nonce these AEADs lose both secrecy and authenticity.
  bump_nonce();
  return r;
}

base::VoidResult AeadCipher::open_next(std::span<std::uint8_t> chunk) {
  auto r = open(nonce_, chunk);
  // A failed open uses up its nonce as well, so the same chunk cannot be tried again. Chunks must
  // be opened in the order in which they were sealed, or the counters no longer match.
  bump_nonce();
  return r;
}

namespace {

base::VoidResult check_identity_keys(ShadowsocksMethod method, std::span<const base::Bytes> identity_keys,
                                     base::ByteView key) {
  if (!supports_identity_keys(method)) {
    return base::fail(base::IoErrorKind::InvalidInput,
                      std::string(method_facts(method).name) + " carries no identity headers");
  }
  if (auto ok = check_len(method, "key", method_key_len(method), key.size()); !ok) return ok;
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    if (identity_keys[i].size() != method_key_len(method)) {
      return base::fail(base::IoErrorKind::InvalidInput,
                        std::string(method_facts(method).name) + " identity key " + std::to_string(i + 1) +
                            " has " + std::to_string(identity_keys[i].size()) + " bytes, expected " +
                            std::to_string(method_key_len(method)));
    }
  }
  return {};
}

// The key whose hash identity header i carries: the following identity key,
// or the user key after the last one.
base::ByteView next_key(std::span<const base::Bytes> identity_keys, std::size_t i, base::ByteView key) {
  // With identity keys A and B and user key U, header 0 is encrypted under A and carries the hash
  // of B, and header 1 is encrypted under B and carries the hash of U.
  return i + 1 < identity_keys.size() ? base::ByteView(identity_keys[i + 1]) : key;
}

base::VoidResult aes_block_in_place(base::ByteView block_key, std::span<std::uint8_t, 16> block, bool encrypt) {
  auto aes = crypto::AesBlock::create(block_key);
  if (!aes) return std::unexpected(aes.error());
  return encrypt ? aes->encrypt(block) : aes->decrypt(block);
}

}  // namespace

base::VoidResult ss2022_make_identity_header(ShadowsocksMethod method, std::span<const base::Bytes> identity_keys,
                                             base::ByteView key, base::ByteView salt, base::Bytes& out) {
  // No identity keys means no headers and no error, even for a method that could not carry any, so
  // callers need not ask first.
  if (identity_keys.empty()) return {};
  if (auto ok = check_identity_keys(method, identity_keys, key); !ok) return ok;
  if (auto ok = check_len(method, "salt", method_salt_len(method), salt.size()); !ok) return ok;
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    std::array<std::uint8_t, 32> subkey;
    auto h = crypto::Blake3::derive_key_mode(kIdentitySubkeyContext);
    h.update(identity_keys[i]);
    h.update(salt);
    h.finalize(subkey);
    auto block = crypto::blake3_hash(next_key(identity_keys, i, key));
    // A shorter BLAKE3 output is a prefix of a longer one, so cutting the 32 bytes to the method's
    // key length gives the same key as asking for that length. Of the 32-byte hash only the first
    // 16 bytes are encrypted, as one AES block.
    auto r = aes_block_in_place(std::span(subkey).first(method_key_len(method)), std::span(block).first<16>(), true);
    base::secure_zero(subkey.data(), subkey.size());
    if (!r) return r;
    // Headers are appended in key order and what `out` already held stays. If a later key fails,
    // the headers made before it remain in `out`.
    out.insert(out.end(), block.begin(), block.begin() + kIdentityHeaderLen);
  }
  return {};
}

base::VoidResult ss2022_udp_identity_headers(ShadowsocksMethod method, std::span<const base::Bytes> identity_keys,
                                             base::ByteView key,
                                             std::span<const std::uint8_t, kSeparateHeaderLen> separate_header,
                                             base::Bytes& out) {
  if (identity_keys.empty()) return {};
  if (auto ok = check_identity_keys(method, identity_keys, key); !ok) return ok;
  for (std::size_t i = 0; i < identity_keys.size(); ++i) {
    auto block = crypto::blake3_hash(next_key(identity_keys, i, key));
    // Mixing in the separate header makes the identity headers differ from packet to packet. There
    // is no salt here, so the next step encrypts under the identity key itself, not under a
    // derived subkey.
    for (std::size_t j = 0; j < kSeparateHeaderLen; ++j) block[j] ^= separate_header[j];
    if (auto r = aes_block_in_place(identity_keys[i], std::span(block).first<16>(), true); !r) return r;
    out.insert(out.end(), block.begin(), block.begin() + kIdentityHeaderLen);
  }
  return {};
}

base::VoidResult ss2022_encrypt_separate_header(base::ByteView block_key,
                                                std::span<std::uint8_t, kSeparateHeaderLen> header) {
  // The header is overwritten in place, so whatever still needs its plain bytes has to use them
  // before this call.
  return aes_block_in_place(block_key, header, true);
}

base::VoidResult ss2022_decrypt_separate_header(base::ByteView block_key,
                                                std::span<std::uint8_t, kSeparateHeaderLen> header) {
  // Undoes the encryption above when given the same block key. A wrong key is not noticed here: a
  // bare AES block has no tag, and the result is merely different bytes.
  return aes_block_in_place(block_key, header, false);
}

}  // namespace zelmio::core::outbound::shadowsocks
