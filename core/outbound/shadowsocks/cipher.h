#pragma once
// The Shadowsocks method ciphers, sans I/O: the stream ciphers of methods 1
// to 34, the AEAD session ciphers of methods 35 to 41 with their subkeys and
// nonces, and the AEAD-2022 header helpers (identity headers and the UDP
// separate header). The TCP stream and UDP packet codecs only frame bytes
// around these:
//  - stream methods: one StreamCipher per direction, from the key and that
//    direction's IV (and the password for "table"); apply() to every byte
//    after the IV, in order.
//  - stream AEAD and AEAD-2022 TCP: AeadCipher::for_salt(method, key, salt)
//    per direction (own salt for writing, the server's for reading); each
//    length block and payload block is one seal_next()/open_next() over
//    "bytes + 16 bytes of tag room".
//  - AEAD UDP: for_salt() on the packet's salt, one seal_next()/open_next()
//    over everything after the salt.
//  - AEAD-2022 UDP: for_udp_session(method, key, session id) (cache it per
//    session), seal()/open() with bytes 4..15 of the plain separate header
//    (38, 39) or the packet's 24-byte nonce (40, 41); the separate header
//    itself through ss2022_encrypt/decrypt_separate_header().

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "core/crypto/aead.h"
#include "core/crypto/chacha.h"
#include "core/crypto/evp_stream.h"
#include "core/outbound/shadowsocks/method.h"

namespace zelmio::core::outbound::shadowsocks {

using crypto::CipherDirection;

inline constexpr std::string_view kAeadSubkeyInfo = "ss-subkey";
inline constexpr std::string_view kSessionSubkeyContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentitySubkeyContext = "shadowsocks 2022 identity subkey";
inline constexpr std::size_t kIdentityHeaderLen = 16;
inline constexpr std::size_t kSeparateHeaderLen = 16;
inline constexpr std::size_t kUdpXChaChaNonceLen = 24;

// A stream method's cipher for one direction of one stream: it keeps its
// keystream position across calls.
class StreamCipher {
 public:
  // `key` is the configuration's key (the method's key length), `iv` the
  // stream's IV (the method's IV length; empty for "table" and "rc4").
  // "table" has no key: its substitution is derived from `password`, which
  // no other method reads.
  [[nodiscard]] static base::Result<StreamCipher> create(ShadowsocksMethod method, CipherDirection direction,
                                           base::ByteView key, base::ByteView iv,
                                           std::string_view password = {});

  ShadowsocksMethod method() const { return method_; }
  // Encrypts or decrypts in place; split calls give the same bytes as one.
  [[nodiscard]] base::VoidResult apply(std::span<std::uint8_t> data);

 private:
  // The byte substitution of "table", one direction; wiped when released.
  struct Table {
    std::array<std::uint8_t, 256> map;
    ~Table();
  };
  using Impl = std::variant<std::unique_ptr<Table>, crypto::EvpStreamCipher, crypto::ChaChaCipher>;
  StreamCipher(ShadowsocksMethod method, Impl impl) : method_(method), impl_(std::move(impl)) {}

  ShadowsocksMethod method_;
  Impl impl_;
};

// The classic password-derived substitution of "table": the encrypting map,
// or its inverse for decrypting.
[[nodiscard]] base::Result<std::array<std::uint8_t, 256>> ss_table_map(std::string_view password, CipherDirection direction);

// The session subkey of an AEAD (35 to 37: HKDF-SHA1 with info "ss-subkey")
// or AEAD-2022 method (38 to 41: BLAKE3 derive-key with the session subkey
// context over key || salt), of the method's key length, written to `out`.
[[nodiscard]] base::VoidResult ss_session_subkey(ShadowsocksMethod method, base::ByteView key, base::ByteView salt,
                                   std::span<std::uint8_t> out);

// An AEAD session cipher for one direction. Chunks are sealed and opened in
// place: a chunk is its plaintext (or ciphertext) followed by the 16-byte tag.
class AeadCipher {
 public:
  // The stream (and AEAD UDP) cipher: the method's AEAD under the session
  // subkey of `key` and `salt`, with its nonce counter at zero. AES-GCM for
  // 35, 36, 38, 39; ChaCha20-Poly1305 for 37 and 40; ChaCha8-Poly1305 for 41.
  [[nodiscard]] static base::Result<AeadCipher> for_salt(ShadowsocksMethod method, base::ByteView key, base::ByteView salt);
  // The AEAD-2022 UDP session cipher: for 38 and 39 AES-GCM under the BLAKE3
  // session subkey of key || session id (big-endian); for 40 and 41
  // XChaCha20- or XChaCha8-Poly1305 under the key itself (24-byte nonces).
  [[nodiscard]] static base::Result<AeadCipher> for_udp_session(ShadowsocksMethod method, base::ByteView key,
                                                  std::uint64_t session_id);

  ShadowsocksMethod method() const { return method_; }
  std::size_t nonce_len() const { return aead_.nonce_len(); }

  // With the internal nonce: a 12-byte little-endian counter that starts at
  // zero and counts every seal_next/open_next call, failed ones included.
  [[nodiscard]] base::VoidResult seal_next(std::span<std::uint8_t> chunk);
  // A wrong tag fails with kind InvalidData; the chunk is then zeroed.
  [[nodiscard]] base::VoidResult open_next(std::span<std::uint8_t> chunk);

  // With an explicit nonce of nonce_len() bytes (UDP); the counter is unused.
  [[nodiscard]] base::VoidResult seal(base::ByteView nonce, std::span<std::uint8_t> chunk);
  [[nodiscard]] base::VoidResult open(base::ByteView nonce, std::span<std::uint8_t> chunk);

  // The counter nonce the next seal_next/open_next will use.
  const std::array<std::uint8_t, 12>& next_nonce() const { return nonce_; }

 private:
  AeadCipher(ShadowsocksMethod method, crypto::Aead aead) : method_(method), aead_(std::move(aead)) {}
  void bump_nonce();

  ShadowsocksMethod method_;
  crypto::Aead aead_;
  std::array<std::uint8_t, 12> nonce_{};
};

// AEAD-2022 identity headers of a stream request (methods 38 and 39): for
// each identity key Ii, one AES block under the identity subkey (BLAKE3
// derive-key with the identity context over Ii || salt; its first 16 bytes
// for method 38) of the first 16 bytes of BLAKE3(next key), where the next
// key is I(i+1) and the user key for the last. Appends 16 bytes per identity
// key to `out`; nothing when the list is empty.
[[nodiscard]] base::VoidResult ss2022_make_identity_header(ShadowsocksMethod method, std::span<const base::Bytes> identity_keys,
                                             base::ByteView key, base::ByteView salt, base::Bytes& out);

// AEAD-2022 identity headers of a UDP packet (methods 38 and 39): for each
// identity key, one AES block under that identity key of the plain separate
// header XOR the first 16 bytes of BLAKE3(next key). Appends to `out`.
[[nodiscard]] base::VoidResult ss2022_udp_identity_headers(ShadowsocksMethod method, std::span<const base::Bytes> identity_keys,
                                             base::ByteView key,
                                             std::span<const std::uint8_t, kSeparateHeaderLen> separate_header,
                                             base::Bytes& out);

// The UDP separate header of methods 38 and 39, one AES block in place under
// `block_key` (the first identity key, or the key when there is none, for a
// client packet; the key for a server packet).
[[nodiscard]] base::VoidResult ss2022_encrypt_separate_header(base::ByteView block_key,
                                                std::span<std::uint8_t, kSeparateHeaderLen> header);
[[nodiscard]] base::VoidResult ss2022_decrypt_separate_header(base::ByteView block_key,
                                                std::span<std::uint8_t, kSeparateHeaderLen> header);

}  // namespace zelmio::core::outbound::shadowsocks
