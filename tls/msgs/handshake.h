#pragma once
// One handshake message: a type byte, a 24-bit body length and the body, held
// as one of 22 body kinds. Certificate, CertificateRequest and
// NewSessionTicket change layout with the protocol version the message is
// read under.

#include <cstdint>
#include <variant>

#include "tls/msgs/box.h"
#include "tls/msgs/cert_request.h"
#include "tls/msgs/certificate.h"
#include "tls/msgs/client_hello.h"
#include "tls/msgs/codec.h"
#include "tls/msgs/key_exchange.h"
#include "tls/msgs/server_hello.h"
#include "tls/msgs/tickets.h"

namespace zelmio::tls::msgs {

struct HelloRequestBody {
  bool operator==(const HelloRequestBody&) const = default;
};
struct ServerHelloDoneBody {
  bool operator==(const ServerHelloDoneBody&) const = default;
};
struct EndOfEarlyDataBody {
  bool operator==(const EndOfEarlyDataBody&) const = default;
};
struct ClientKeyExchangeBody {
  PayloadBytes bytes;
  bool operator==(const ClientKeyExchangeBody&) const = default;
};
struct FinishedBody {
  PayloadBytes verify_data;
  bool operator==(const FinishedBody&) const = default;
};
struct MessageHashBody {
  PayloadBytes hash;
  bool operator==(const MessageHashBody&) const = default;
};
struct EncryptedExtensionsBody {
  Box<ServerExtensions> extensions;
  bool operator==(const EncryptedExtensionsBody&) const = default;
};
struct KeyUpdateBody {
  KeyUpdateRequest request{};
  bool operator==(const KeyUpdateBody&) const = default;
};
struct CertificateVerifyBody {
  DigitallySigned signed_value;
  bool operator==(const CertificateVerifyBody&) const = default;
};
struct Tls12CertificateBody {
  CertChain chain;
  bool operator==(const Tls12CertificateBody&) const = default;
};
// A type we keep without reading, or a body of the wrong shape for its type.
struct UnknownHandshakeBody {
  HandshakeType type{};
  PayloadBytes body;
  bool operator==(const UnknownHandshakeBody&) const = default;
};

// The body kinds, in tag order.
using HandshakeBody =
    std::variant<HelloRequestBody, ClientHelloPayload, ServerHelloPayload, HelloRetryRequestPayload,
                 Tls12CertificateBody, Tls13CertificatePayload, CompressedCertBody, ServerKeyExchangeBody,
                 Tls12CertificateRequestPayload, Tls13CertificateRequestPayload, CertificateVerifyBody,
                 ServerHelloDoneBody, EndOfEarlyDataBody, ClientKeyExchangeBody, Tls12NewSessionTicketPayload,
                 Tls13NewSessionTicketPayload, EncryptedExtensionsBody, KeyUpdateBody, FinishedBody,
                 CertificateStatusBody, MessageHashBody, UnknownHandshakeBody>;

struct HandshakeMessagePayload {
  HandshakeBody body;

  // The message type, derived from the body kind (HelloRetryRequest for the
  // retry, although it is written as a ServerHello).
  HandshakeType type() const;
  bool operator==(const HandshakeMessagePayload&) const = default;
};

// Decodes one whole handshake message. `version` is the protocol the message
// is read under: TLS 1.3 for messages from TLS 1.3-protected records, else the
// record header's version.
[[nodiscard]] Decoded<HandshakeMessagePayload> handshake_message_decode(ByteView bytes, ProtocolVersion version);

// Appends type, length and body. A ClientHello is always written in its
// standard form here; `purpose` reaches the ServerHello and retry encoders.
void handshake_message_encode(const HandshakeMessagePayload& message, Bytes& out,
                              const HelloEncoding& purpose = HelloEncoding::standard());

}  // namespace zelmio::tls::msgs
