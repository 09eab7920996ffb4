#pragma once
// QUIC packet protection (RFC 9001 section 5): the keys a QUIC transport
// gets from a TLS 1.3 suite's QuicKeyBuilder. A packet key seals and opens
// packet payloads in place with the nonce of section 5.3 (optionally bound
// to a path id); a header key applies the header-protection mask of section
// 5.4. Deriving the key bytes from traffic secrets is the transport's work.
//
// Keys are immutable once made; each call writes only the caller's buffers,
// so a key may be shared between threads (its libcrypto context is guarded
// inside). Builders are static, one per suite and provider.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "tls/crypto/crypto.h"

namespace zelmio::tls {

inline constexpr std::size_t kQuicTagLen = 16;
inline constexpr std::size_t kQuicSampleLen = 16;
using QuicTag = std::array<std::uint8_t, kQuicTagLen>;

class QuicPacketKey {
 public:
  virtual ~QuicPacketKey() = default;
  // Encrypts the payload in place; the tag comes back for the caller to
  // append. Fails only with EncryptError.
  [[nodiscard]] virtual TlsResult<QuicTag> seal_packet(std::uint64_t packet_number, base::ByteView header,
                                         std::span<std::uint8_t> payload) const = 0;
  [[nodiscard]] virtual TlsResult<QuicTag> seal_packet_on_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                 base::ByteView header, std::span<std::uint8_t> payload) const = 0;
  // Opens payload-and-tag in place and gives the plaintext (all but the last
  // 16 bytes). Fails only with DecryptError; a payload whose tag does not
  // verify is left as zeros.
  [[nodiscard]] virtual TlsResult<std::span<std::uint8_t>> open_packet(std::uint64_t packet_number, base::ByteView header,
                                                         std::span<std::uint8_t> payload_and_tag) const = 0;
  [[nodiscard]] virtual TlsResult<std::span<std::uint8_t>> open_packet_on_path(std::uint32_t path_id, std::uint64_t packet_number,
                                                                 base::ByteView header,
                                                                 std::span<std::uint8_t> payload_and_tag) const = 0;
  virtual std::size_t tag_length() const = 0;
  // Packets that may be sealed, and failed openings tolerated, under one key
  // (RFC 9001 section 6.6).
  virtual std::uint64_t confidentiality_limit() const = 0;
  virtual std::uint64_t integrity_limit() const = 0;
};

class QuicHeaderProtectionKey {
 public:
  virtual ~QuicHeaderProtectionKey() = default;
  // `packet_number` is the range of up to 4 bytes after the header's fixed
  // part; only as many bytes as the first byte's length bits say are masked.
  // A sample other than 16 bytes or a range above 4 bytes is a General error
  // and changes nothing.
  [[nodiscard]] virtual TlsVoid protect_header(base::ByteView sample, std::uint8_t& first,
                                 std::span<std::uint8_t> packet_number) const = 0;
  [[nodiscard]] virtual TlsVoid unprotect_header(base::ByteView sample, std::uint8_t& first,
                                   std::span<std::uint8_t> packet_number) const = 0;
  virtual std::size_t sample_length() const = 0;
};

class QuicKeyBuilder {
 public:
  virtual ~QuicKeyBuilder() = default;
  // The key must be aead_key_length() bytes (else the program stops); the
  // caller's key bytes are wiped once the key object holds them.
  virtual std::unique_ptr<QuicPacketKey> make_packet_key(AeadKey& key, const Iv& iv) const = 0;
  virtual std::unique_ptr<QuicHeaderProtectionKey> make_header_key(AeadKey& key) const = 0;
  virtual std::size_t aead_key_length() const = 0;
  virtual bool fips_mode() const = 0;
};

}  // namespace zelmio::tls
