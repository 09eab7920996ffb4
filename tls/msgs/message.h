#pragma once
// A TLS message between the record layer and the handshake: a protocol
// version and one typed payload, decoded from a record's payload by its
// content type, and turned back into a plain record for sending.

#include <variant>

#include "tls/msgs/codec.h"
#include "tls/msgs/handshake.h"

namespace zelmio::tls::msgs {

struct AlertMessagePayload {
  AlertLevel level{};
  AlertDescription description{};
  bool operator==(const AlertMessagePayload&) const = default;
};

struct ChangeCipherSpecPayload {
  bool operator==(const ChangeCipherSpecPayload&) const = default;
};

// A decoded handshake message together with the bytes it came from, which
// are what gets sent and hashed (the decoded form is never encoded again).
struct HandshakeMessage {
  HandshakeMessagePayload parsed;
  PayloadBytes encoded;
  bool operator==(const HandshakeMessage&) const = default;
};

// Several encoded handshake messages sent as one.
struct HandshakeFlight {
  Bytes bytes;
  bool operator==(const HandshakeFlight&) const = default;
};

struct ApplicationDataPayload {
  PayloadBytes bytes;
  bool operator==(const ApplicationDataPayload&) const = default;
};

using TlsMessagePayload =
    std::variant<AlertMessagePayload, HandshakeMessage, HandshakeFlight, ChangeCipherSpecPayload, ApplicationDataPayload>;

struct TlsMessage {
  ProtocolVersion version{};
  TlsMessagePayload payload;
  bool operator==(const TlsMessage&) const = default;
};

// A whole message in record form, before fragmenting and protection.
struct PlainRecord {
  ContentType content_type{};
  ProtocolVersion version{};
  Bytes payload;
  bool operator==(const PlainRecord&) const = default;
};

ContentType content_type_of(const TlsMessagePayload& payload);

// `version` is TLS 1.3 for data from TLS 1.3-protected records, else the
// record header's version. Heartbeat and unknown content types are refused.
[[nodiscard]] Decoded<TlsMessagePayload> message_payload_decode(ContentType type, ProtocolVersion version, ByteView payload);
void message_payload_encode(const TlsMessagePayload& payload, Bytes& out);
PlainRecord message_to_plain(TlsMessage&& message);

}  // namespace zelmio::tls::msgs
