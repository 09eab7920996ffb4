#pragma once
// The length-prefixed lists of the handshake structures: for each list its
// element, the width of its length and what a reader refuses. Empty lists are
// refused only when reading; writers write whatever they are given.

#include <cstdint>
#include <set>
#include <vector>

#include "tls/msgs/codec.h"

namespace zelmio::tls::msgs {

struct PskIdentity {
  Bytes identity;
  std::uint32_t obfuscated_ticket_age = 0;
  bool operator==(const PskIdentity&) const = default;
};

struct KeyShareEntry {
  NamedGroup group{};
  Bytes payload;  // the public key
  bool operator==(const KeyShareEntry&) const = default;
};

using DistinguishedName = Bytes;  // DER
using ProtocolName = Bytes;       // an ALPN protocol id

// 16-bit list, non-empty ("CipherSuites").
[[nodiscard]] Decoded<std::vector<CipherSuite>> cipher_suites_read(ByteReader& r);
void cipher_suites_encode(const std::vector<CipherSuite>& suites, Bytes& out);

// 16-bit list, non-empty ("NamedGroups").
[[nodiscard]] Decoded<std::vector<NamedGroup>> named_groups_read(ByteReader& r);
void named_groups_encode(const std::vector<NamedGroup>& groups, Bytes& out);

// 16-bit list, non-empty (NoSignatureSchemes).
[[nodiscard]] Decoded<std::vector<SignatureScheme>> signature_schemes_read(ByteReader& r);
void signature_schemes_encode(const std::vector<SignatureScheme>& schemes, Bytes& out);

// 16-bit list, non-empty ("ProtocolNames"), of non-empty names with 8-bit lengths.
[[nodiscard]] Decoded<std::vector<ProtocolName>> protocol_names_read(ByteReader& r);
void protocol_names_encode(const std::vector<ProtocolName>& names, Bytes& out);

// 8-bit list, non-empty ("CertificateTypes").
[[nodiscard]] Decoded<std::vector<CertificateType>> certificate_types_read(ByteReader& r);
void certificate_types_encode(const std::vector<CertificateType>& types, Bytes& out);

// 8-bit list, non-empty ("ClientCertificateTypes").
[[nodiscard]] Decoded<std::vector<ClientCertificateType>> client_certificate_types_read(ByteReader& r);
void client_certificate_types_encode(const std::vector<ClientCertificateType>& types, Bytes& out);

// 8-bit list, non-empty ("CertificateCompressionAlgorithms"), of 16-bit codes.
[[nodiscard]] Decoded<std::vector<CertificateCompressionAlgorithm>> compression_algorithms_read(ByteReader& r);
void compression_algorithms_encode(const std::vector<CertificateCompressionAlgorithm>& algs, Bytes& out);

// 8-bit list, non-empty ("Compressions"): the ClientHello's compression methods.
[[nodiscard]] Decoded<std::vector<Compression>> compressions_read(ByteReader& r);
void compressions_encode(const std::vector<Compression>& methods, Bytes& out);

// 16-bit list, non-empty ("PskIdentities").
[[nodiscard]] Decoded<std::vector<PskIdentity>> psk_identities_read(ByteReader& r);
void psk_identities_encode(const std::vector<PskIdentity>& identities, Bytes& out);

// 16-bit list, non-empty ("PskBinders"), of non-empty 8-bit-length binders.
[[nodiscard]] Decoded<std::vector<Bytes>> psk_binders_read(ByteReader& r);
void psk_binders_encode(const std::vector<Bytes>& binders, Bytes& out);

// 8-bit list, non-empty ("ExtensionTypes"), of 16-bit codes.
[[nodiscard]] Decoded<std::vector<ExtensionType>> extension_types_read(ByteReader& r);
void extension_types_encode(const std::vector<ExtensionType>& types, Bytes& out);

// 8-bit list, non-empty ("ProtocolVersions"), of 16-bit versions.
[[nodiscard]] Decoded<std::vector<ProtocolVersion>> protocol_versions_read(ByteReader& r);

// 8-bit lists of single bytes, non-empty, taken as a borrowed slice:
// EC point formats ("ECPointFormats") and PSK key-exchange modes
// ("PskKeyExchangeModes").
[[nodiscard]] Decoded<ByteView> ec_point_formats_read(ByteReader& r);
[[nodiscard]] Decoded<ByteView> psk_key_exchange_modes_read(ByteReader& r);

// 16-bit list, may be empty, of non-empty 16-bit-length DER names.
[[nodiscard]] Decoded<std::vector<DistinguishedName>> distinguished_names_read(ByteReader& r);
void distinguished_names_encode(const std::vector<DistinguishedName>& names, Bytes& out);

// 16-bit list, may be empty, of a group and a non-empty 16-bit-length key.
[[nodiscard]] Decoded<KeyShareEntry> key_share_entry_read(ByteReader& r);
void key_share_entry_encode(const KeyShareEntry& entry, Bytes& out);
[[nodiscard]] Decoded<std::vector<KeyShareEntry>> key_shares_read(ByteReader& r);
void key_shares_encode(const std::vector<KeyShareEntry>& entries, Bytes& out);

// One extension of a block: its type and a reader over its body.
struct RawExtension {
  ExtensionType type{};
  ByteReader body;
};
// The 16-bit block length and a reader over the block.
[[nodiscard]] Decoded<ByteReader> extension_block_read(ByteReader& r);
// The type, the 16-bit body length and the body.
[[nodiscard]] Decoded<RawExtension> extension_read(ByteReader& block);

// The codes of received extensions that have no field of their own: kept to
// refuse a second one of the same code, never their bodies.
class ExtensionCodeSet {
 public:
  // False when the code was already there.
  bool insert(std::uint16_t code) { return codes_.insert(code).second; }
  bool contains(std::uint16_t code) const { return codes_.contains(code); }
  const std::set<std::uint16_t>& codes() const { return codes_; }  // ascending
  bool empty() const { return codes_.empty(); }
  bool operator==(const ExtensionCodeSet&) const = default;

 private:
  std::set<std::uint16_t> codes_;
};

}  // namespace zelmio::tls::msgs
