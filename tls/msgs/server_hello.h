#pragma once
// What the server answers a ClientHello with: the ServerHello with its
// extensions (also the block of TLS 1.3 EncryptedExtensions), and the
// HelloRetryRequest, whose extensions are re-encoded in the order they came so
// that a received request is reproduced byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tls/msgs/box.h"
#include "tls/msgs/client_hello.h"
#include "tls/msgs/codec.h"
#include "tls/msgs/ech.h"
#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

// Fields in declaration order, which is also the order they are written in.
struct ServerExtensions {
  std::optional<bool> ec_point_formats;  // true: uncompressed points
  bool server_name = false;              // acknowledgement
  bool session_ticket = false;           // acknowledgement
  std::optional<Bytes> renegotiation_info;
  std::optional<ProtocolName> alpn_protocols;  // exactly one protocol
  std::optional<KeyShareEntry> key_share;
  std::optional<std::uint16_t> pre_shared_key;  // selected identity
  std::optional<CertificateType> client_certificate_types;
  std::optional<CertificateType> server_certificate_types;
  bool extended_master_secret = false;  // acknowledgement
  bool status_request = false;          // acknowledgement
  std::optional<ProtocolVersion> supported_versions;
  std::optional<Bytes> quic_transport_parameters;
  std::optional<Bytes> quic_transport_parameters_draft;
  bool early_data = false;  // acknowledgement
  std::optional<std::vector<EchConfig>> encrypted_client_hello;  // retry configurations
  // Codes of every other extension received; never written back.
  ExtensionCodeSet unknown_extensions;

  bool operator==(const ServerExtensions&) const = default;
};

// The 16-bit block length is required (MissingData("u16") without it).
[[nodiscard]] Decoded<ServerExtensions> server_extensions_decode(ByteReader& r);
// Always writes the block length (00 00 for an empty record).
void server_extensions_encode(const ServerExtensions& ext, Bytes& out);

// Whether any listed type has its field set; types without a field never do.
bool server_extensions_contains_any(const ServerExtensions& ext, std::span<const ExtensionType> types);

struct HelloRetryRequestExtensions {
  std::optional<NamedGroup> key_share;  // the group the server selected
  std::optional<Bytes> cookie;
  std::optional<ProtocolVersion> supported_versions;
  std::optional<Bytes> encrypted_client_hello;  // confirmation, kept raw
  // The order the extensions arrived in; absent for a record made here.
  std::optional<std::vector<ExtensionType>> order;

  bool operator==(const HelloRetryRequestExtensions&) const = default;
};

[[nodiscard]] Decoded<HelloRetryRequestExtensions> hrr_extensions_read(ByteReader& r);
// Writes in the recorded order, or KeyShare, Cookie, SupportedVersions,
// EncryptedClientHello when none was recorded.
void hrr_extensions_encode(const HelloRetryRequestExtensions& ext, Bytes& out);

struct ServerHelloPayload {
  ProtocolVersion legacy_version = ProtocolVersion::Tls12;
  Random random;
  SessionId session_id;
  CipherSuite cipher_suite{};
  Compression compression_method = Compression::Null;
  Box<ServerExtensions> extensions;

  bool operator==(const ServerHelloPayload&) const = default;
};

struct HelloRetryRequestPayload {
  ProtocolVersion legacy_version = ProtocolVersion::Tls12;
  SessionId session_id;
  CipherSuite cipher_suite{};
  HelloRetryRequestExtensions extensions;

  bool operator==(const HelloRetryRequestPayload&) const = default;
};

// The random that marks a ServerHello as a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest".
extern const Random kHelloRetryRequestRandom;

// Read the body after version and random; the caller fills those in.
[[nodiscard]] Decoded<ServerHelloPayload> server_hello_read(ByteReader& r);
[[nodiscard]] Decoded<HelloRetryRequestPayload> hello_retry_request_read(ByteReader& r);

void server_hello_encode(const ServerHelloPayload& hello, Bytes& out,
                         const HelloEncoding& purpose = HelloEncoding::standard());
// For EchConfirmation the encrypted_client_hello value is written as 8 zero bytes.
void hello_retry_request_encode(const HelloRetryRequestPayload& hrr, Bytes& out,
                                const HelloEncoding& purpose = HelloEncoding::standard());

}  // namespace zelmio::tls::msgs
