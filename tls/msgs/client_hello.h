#pragma once
// The ClientHello: its extension record with the per-connection order of the
// extensions, its body, and the decoder of a received ClientHello.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tls/msgs/box.h"
#include "tls/msgs/codec.h"
#include "tls/msgs/ech.h"
#include "tls/msgs/lists.h"
#include "tls/server_name.h"

namespace zelmio::tls::msgs {

struct Random {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Random&) const = default;
};

// Exactly 32 bytes, else MissingData("Random") and nothing consumed.
[[nodiscard]] Decoded<Random> random_decode(ByteReader& r);
void random_encode(const Random& random, Bytes& out);

// The legacy session id: 0 to 32 meaningful bytes.
class SessionId {
 public:
  SessionId() = default;
  // More than 32 bytes is a programming error and stops the program.
  explicit SessionId(ByteView bytes);
  ByteView bytes() const { return ByteView(data_.data(), length_); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  bool operator==(const SessionId& other) const {
    return length_ == other.length_ && std::equal(data_.begin(), data_.begin() + length_, other.data_.begin());
  }

 private:
  std::uint8_t length_ = 0;
  std::array<std::uint8_t, 32> data_{};
};

// One length byte ("u8"), at most 32 (else TrailingData("SessionID")), then
// the bytes (else MissingData("SessionID")).
[[nodiscard]] Decoded<SessionId> session_id_read(ByteReader& r);
void session_id_encode(const SessionId& id, Bytes& out);

// The server_name extension as the client holds it: a host name, or the
// decoder's markers for an address literal or an unusable name.
struct ServerNameValue {
  enum class Kind : std::uint8_t { HostName, IpAddress, Invalid };
  Kind kind = Kind::Invalid;
  std::string host_name;  // for HostName
  bool operator==(const ServerNameValue&) const = default;
};

struct OcspStatusRequest {
  std::vector<Bytes> responder_ids;
  Bytes extensions;
  bool operator==(const OcspStatusRequest&) const = default;
};

struct UnknownStatusRequest {
  std::uint8_t status_type = 0;
  Bytes body;
  bool operator==(const UnknownStatusRequest&) const = default;
};

using CertificateStatusRequest = std::variant<OcspStatusRequest, UnknownStatusRequest>;

struct SessionTicketOffer {
  enum class Kind : std::uint8_t { Request, Offer };
  Kind kind = Kind::Request;
  Bytes ticket;  // for Offer
  bool operator==(const SessionTicketOffer&) const = default;
};

struct OfferedPsks {
  std::vector<PskIdentity> identities;
  std::vector<Bytes> binders;
  bool operator==(const OfferedPsks&) const = default;
};

struct SupportedVersionsOffer {
  bool tls13 = false;
  bool tls12 = false;
  bool operator==(const SupportedVersionsOffer&) const = default;
};

struct PskKeyExchangeModesOffer {
  bool psk_dhe_ke = false;
  bool psk_ke = false;
  bool operator==(const PskKeyExchangeModesOffer&) const = default;
};

struct EchInnerMarker {
  bool operator==(const EchInnerMarker&) const = default;
};

struct EchOuterHello {
  HpkeSymmetricCipherSuite cipher_suite;
  std::uint8_t config_id = 0;
  Bytes enc;      // the encapsulated key
  Bytes payload;  // the sealed inner hello
  bool operator==(const EchOuterHello&) const = default;
};

using EncryptedClientHelloOffer = std::variant<EchInnerMarker, EchOuterHello>;

// Every extension a ClientHello of this library can carry, in declaration
// order; that order is the order of the present-types list.
struct ClientExtensions {
  std::optional<ServerNameValue> server_name;
  std::optional<CertificateStatusRequest> status_request;
  std::optional<std::vector<NamedGroup>> supported_groups;
  std::optional<bool> ec_point_formats;  // true: uncompressed points offered
  std::optional<std::vector<SignatureScheme>> signature_algorithms;
  std::optional<std::vector<ProtocolName>> alpn_protocols;
  std::optional<std::vector<CertificateType>> client_certificate_types;
  std::optional<std::vector<CertificateType>> server_certificate_types;
  bool extended_master_secret = false;
  std::optional<std::vector<CertificateCompressionAlgorithm>> compress_certificate;
  std::optional<SessionTicketOffer> session_ticket;
  std::optional<OfferedPsks> pre_shared_key;
  bool early_data = false;
  std::optional<SupportedVersionsOffer> supported_versions;
  std::optional<Bytes> cookie;
  std::optional<PskKeyExchangeModesOffer> psk_key_exchange_modes;
  std::optional<std::vector<DistinguishedName>> certificate_authorities;
  std::optional<std::vector<KeyShareEntry>> key_share;
  std::optional<Bytes> quic_transport_parameters;
  std::optional<Bytes> renegotiation_info;
  std::optional<Bytes> quic_transport_parameters_draft;
  std::optional<EncryptedClientHelloOffer> encrypted_client_hello;
  std::optional<std::vector<ExtensionType>> ech_outer_extensions;

  // Seed of the per-connection shuffle of the extension order.
  std::uint16_t order_seed = 0;
  // Types written together, in this order, after the shuffled ones.
  std::vector<ExtensionType> contiguous_types;

  bool operator==(const ClientExtensions&) const = default;
};

// What a connection supplies for the extensions besides the configuration.
struct ClientExtensionInput {
  std::optional<Bytes> quic_transport_parameters;
  // The parameters go under the draft extension code instead of the final one.
  bool quic_draft = false;
  std::optional<std::vector<ProtocolName>> alpn_protocols;
};

// An empty list gives no ALPN field; QUIC parameters are always absent.
ClientExtensionInput alpn_extension_input(std::vector<ProtocolName> protocols);

// The host name for server_name with one trailing '.' removed.
ServerNameValue trim_sni_trailing_dot(const DnsName& name);

// Robert Jenkins' 32-bit integer hash, the key of the order shuffle.
std::uint32_t extension_order_hash(std::uint32_t x);

// The types of the present fields, in declaration order.
std::vector<ExtensionType> client_extensions_present_types(const ClientExtensions& ext);

// The wire order: present types other than pre_shared_key, the ECH pair and
// the contiguous ones, sorted by (hash of code | seed << 16, position); then
// the contiguous types; then ECH outer extensions, ECH, and pre_shared_key
// always last.
std::vector<ExtensionType> client_extensions_order(const ClientExtensions& ext);

// Appends the extension block; an empty order writes nothing at all.
void client_extensions_encode(const ClientExtensions& ext, Bytes& out);

// Makes the field of that type absent; types without a field are ignored.
void client_extensions_clear(ClientExtensions& ext, ExtensionType type);

// The destination's field for that type becomes a copy of the source's.
void client_extensions_copy_one(ClientExtensions& dst, const ClientExtensions& src, ExtensionType type);

// The purpose of a hello encoding.
struct HelloEncoding {
  enum class Kind : std::uint8_t { Standard, EchConfirmation, EchInnerHello };
  Kind kind = Kind::Standard;
  std::vector<ExtensionType> compressed_types;  // EchInnerHello: outer types to compress

  static HelloEncoding standard() { return {}; }
  static HelloEncoding ech_confirmation() { return {Kind::EchConfirmation, {}}; }
  static HelloEncoding ech_inner_hello(std::vector<ExtensionType> types) {
    return {Kind::EchInnerHello, std::move(types)};
  }
};

struct ClientHelloPayload {
  ProtocolVersion client_version = ProtocolVersion::Tls12;
  Random random;
  SessionId session_id;
  std::vector<CipherSuite> cipher_suites;
  std::vector<Compression> compression_methods;
  Box<ClientExtensions> extensions;

  bool operator==(const ClientHelloPayload&) const = default;
};

// Where a 32-byte session id stands in the whole encoded handshake message
// (type byte and 24-bit length included): its length byte at 38, the id at
// 39..70.
inline constexpr std::size_t kSessionIdLengthOffset = 38;
inline constexpr std::size_t kSessionIdOffset = 39;

void client_hello_payload_encode(const ClientHelloPayload& hello, Bytes& out,
                                 const HelloEncoding& purpose = HelloEncoding::standard());

[[nodiscard]] Decoded<ClientHelloPayload> client_hello_payload_decode(ByteReader& r);
[[nodiscard]] Decoded<ClientExtensions> client_extensions_decode(ByteReader& r);

// Extension bodies with readers of their own; each gets a reader limited to
// the body.
[[nodiscard]] Decoded<ServerNameValue> server_name_value_decode(ByteReader& r);
[[nodiscard]] Decoded<CertificateStatusRequest> status_request_decode(ByteReader& r);
[[nodiscard]] Decoded<EchOuterHello> ech_outer_decode(ByteReader& r);

}  // namespace zelmio::tls::msgs
