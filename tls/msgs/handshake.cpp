/*
 * Turns the bytes of one handshake message into a typed body and back. Decoding reads the type and
 * the length, confines a sub-reader to the body, lets type and version pick the body's reader, and
 * then refuses leftovers. Encoding runs the other way: the kind held in the variant yields the
 * type through TypeOf and the bytes through EncodeBody, behind a length that is completed last.
 * Several bodies borrow from the input instead of copying it, so the input must outlive the
 * decoded message.
 */
#include "tls/msgs/handshake.h"

namespace zelmio::tls::msgs {

namespace {

using HT = HandshakeType;

// Lifts the result of a typed reader into the variant and passes an error on unchanged, so the
// switch in decode_body can return such readers in one line.
template <class T>
Decoded<HandshakeBody> as_body(Decoded<T> decoded) {
  if (!decoded) return refuse(decoded.error());
  return HandshakeBody(std::move(*decoded));
}

// A ServerHello and a retry share one type code and differ by their random. Version and random are
// therefore consumed here, before either reader is chosen, and both readers start at the field
// after the random.
Decoded<HandshakeBody> decode_server_hello(ByteReader& body) {
  auto version = protocol_version_read(body);
  if (!version) return refuse(version.error());
  auto random = random_decode(body);
  if (!random) return refuse(random.error());
  if (*random == kHelloRetryRequestRandom) {
    auto hrr = hello_retry_request_read(body);
    if (!hrr) return refuse(hrr.error());
    // The retry reader never saw the version, so it is filled in here. The random needs no copy,
    // as it is known to equal the constant.
    hrr->legacy_version = *version;
    return HandshakeBody(std::move(*hrr));
  }
  auto hello = server_hello_read(body);
  if (!hello) return refuse(hello.error());
  // Both fields were consumed above, and without these two assignments the payload would lose what
  // the peer sent.
  hello->legacy_version = *version;
  hello->random = *random;
  return HandshakeBody(std::move(*hello));
}

// Chooses the reader by type. The version matters for three types only, and each version other
// than TLS 1.3 takes the older layout. Most cases do not check that the body was used up;
// handshake_message_decode does that for them, so a reader added here may simply stop early on
// surplus bytes.
Decoded<HandshakeBody> decode_body(HandshakeType type, ByteReader& body, ProtocolVersion version) {
  const bool tls13 = version == ProtocolVersion::Tls13;
  switch (type) {
    case HT::HelloRequest:
      if (!body.any_left()) return HandshakeBody(HelloRequestBody{});
      // A HelloRequest is empty; anything else under its code is kept unread.
      return HandshakeBody(UnknownHandshakeBody{type, PayloadBytes::borrowed(body.rest())});
    case HT::ClientHello: return as_body(client_hello_payload_decode(body));
    case HT::ServerHello: return decode_server_hello(body);
    case HT::NewSessionTicket:
      return tls13 ? as_body(tls13_ticket_body_decode(body)) : as_body(tls12_new_session_ticket_read(body));
    case HT::EndOfEarlyData: {
      // Checking here names the message in the error: one surplus byte reports trailing data in
      // EndOfEarlyData instead of in the whole payload.
      auto empty = body.expect_empty("EndOfEarlyData");
      if (!empty) return refuse(empty.error());
      return HandshakeBody(EndOfEarlyDataBody{});
    }
    // This type is a local label. A real retry arrives under the ServerHello code, so a peer that
    // sends this code is refused whatever the body holds.
    case HT::HelloRetryRequest: return refuse(InvalidMessage::unexpected_message("HelloRetryRequest"));
    case HT::EncryptedExtensions: {
      auto ext = server_extensions_decode(body);
      if (!ext) return refuse(ext.error());
      return HandshakeBody(EncryptedExtensionsBody{std::move(*ext)});
    }
    case HT::Certificate: {
      if (tls13) return as_body(certificate_entries_decode(body));
      auto chain = tls12_certificate_chain_read(body);
      if (!chain) return refuse(chain.error());
      return HandshakeBody(Tls12CertificateBody{std::move(*chain)});
    }
    // The layout depends on the key exchange in use, which neither type nor version reveals. The
    // bytes are kept raw until a caller knows which parameters to read.
    case HT::ServerKeyExchange: return HandshakeBody(server_key_exchange_read_raw(body));
    case HT::CertificateRequest:
      return tls13 ? as_body(tls13_certificate_request_read(body)) : as_body(tls12_certificate_request_read(body));
    case HT::ServerHelloDone: {
      auto empty = body.expect_empty("ServerHelloDone");
      if (!empty) return refuse(empty.error());
      return HandshakeBody(ServerHelloDoneBody{});
    }
    case HT::CertificateVerify: {
      auto signed_value = digitally_signed_read(body);
      if (!signed_value) return refuse(signed_value.error());
      return HandshakeBody(CertificateVerifyBody{std::move(*signed_value)});
    }
    case HT::ClientKeyExchange: return HandshakeBody(ClientKeyExchangeBody{PayloadBytes::borrowed(body.rest())});
    // The length is not checked: even an empty body is accepted, and whoever verifies the value
    // has to compare its length too.
    case HT::Finished: return HandshakeBody(FinishedBody{PayloadBytes::borrowed(body.rest())});
    case HT::CertificateStatus: return as_body(certificate_status_read(body));
    case HT::CompressedCertificate: return as_body(compressed_certificate_read(body));
    case HT::KeyUpdate: {
      auto request = key_update_request_read(body);
      if (!request) return refuse(request.error());
      return HandshakeBody(KeyUpdateBody{*request});
    }
    // In TLS 1.3 this type stands in for the first ClientHello in the transcript after a retry and
    // does not travel, so receiving it is an error.
    case HT::MessageHash: return refuse(InvalidMessage::unexpected_message("MessageHash"));
    // Named types without a case, such as HelloVerifyRequest, end here together with unknown
    // codes. Keeping type and bytes lets the message be written back unchanged.
    default: return HandshakeBody(UnknownHandshakeBody{type, PayloadBytes::borrowed(body.rest())});
  }
}

// Maps a body kind to its type. A new kind in HandshakeBody needs an overload here and in
// EncodeBody, since std::visit must accept each alternative. The mapping cannot be reversed from
// the type alone: two kinds give Certificate, two CertificateRequest and two NewSessionTicket.
struct TypeOf {
  HandshakeType operator()(const HelloRequestBody&) const { return HT::HelloRequest; }
  HandshakeType operator()(const ClientHelloPayload&) const { return HT::ClientHello; }
  HandshakeType operator()(const ServerHelloPayload&) const { return HT::ServerHello; }
  HandshakeType operator()(const HelloRetryRequestPayload&) const { return HT::HelloRetryRequest; }
  HandshakeType operator()(const Tls12CertificateBody&) const { return HT::Certificate; }
  HandshakeType operator()(const Tls13CertificatePayload&) const { return HT::Certificate; }
  HandshakeType operator()(const CompressedCertBody&) const { return HT::CompressedCertificate; }
  HandshakeType operator()(const ServerKeyExchangeBody&) const { return HT::ServerKeyExchange; }
  HandshakeType operator()(const Tls12CertificateRequestPayload&) const { return HT::CertificateRequest; }
  HandshakeType operator()(const Tls13CertificateRequestPayload&) const { return HT::CertificateRequest; }
  HandshakeType operator()(const CertificateVerifyBody&) const { return HT::CertificateVerify; }
  HandshakeType operator()(const ServerHelloDoneBody&) const { return HT::ServerHelloDone; }
  HandshakeType operator()(const EndOfEarlyDataBody&) const { return HT::EndOfEarlyData; }
  HandshakeType operator()(const ClientKeyExchangeBody&) const { return HT::ClientKeyExchange; }
  HandshakeType operator()(const Tls12NewSessionTicketPayload&) const { return HT::NewSessionTicket; }
  HandshakeType operator()(const Tls13NewSessionTicketPayload&) const { return HT::NewSessionTicket; }
  HandshakeType operator()(const EncryptedExtensionsBody&) const { return HT::EncryptedExtensions; }
  HandshakeType operator()(const KeyUpdateBody&) const { return HT::KeyUpdate; }
  HandshakeType operator()(const FinishedBody&) const { return HT::Finished; }
  HandshakeType operator()(const CertificateStatusBody&) const { return HT::CertificateStatus; }
  HandshakeType operator()(const MessageHashBody&) const { return HT::MessageHash; }
  // The type comes from the value, so this kind can report a type that has its own body kind, as a
  // HelloRequest with a non-empty body does.
  HandshakeType operator()(const UnknownHandshakeBody& b) const { return b.type; }
};

// Appends the body alone; type and length belong to handshake_message_encode. It holds references,
// so it must not outlive the call it is built for.
struct EncodeBody {
  Bytes& out;
  const HelloEncoding& purpose;

  void operator()(const HelloRequestBody&) const {}
  void operator()(const ServerHelloDoneBody&) const {}
  void operator()(const EndOfEarlyDataBody&) const {}
  void operator()(const ClientHelloPayload& b) const { client_hello_payload_encode(b, out, HelloEncoding::standard()); }
  void operator()(const ServerHelloPayload& b) const { server_hello_encode(b, out, purpose); }
  void operator()(const HelloRetryRequestPayload& b) const { hello_retry_request_encode(b, out, purpose); }
  void operator()(const Tls12CertificateBody& b) const { tls12_certificate_chain_encode(b.chain, out); }
  // The decoder takes context and entries in one call, but writing them takes two, and the context
  // must come first.
  void operator()(const Tls13CertificatePayload& b) const {
    payload_u8_encode(b.context, out);
    certificate_entries_encode(b.entries, out);
  }
  void operator()(const CompressedCertBody& b) const { compressed_certificate_encode(b, out); }
  void operator()(const ServerKeyExchangeBody& b) const { server_key_exchange_encode(b, out); }
  void operator()(const Tls12CertificateRequestPayload& b) const { tls12_certificate_request_encode(b, out); }
  void operator()(const Tls13CertificateRequestPayload& b) const { tls13_certificate_request_encode(b, out); }
  void operator()(const CertificateVerifyBody& b) const { digitally_signed_encode(b.signed_value, out); }
  void operator()(const ClientKeyExchangeBody& b) const { payload_encode(b.bytes.bytes(), out); }
  void operator()(const Tls12NewSessionTicketPayload& b) const { tls12_new_session_ticket_encode(b, out); }
  void operator()(const Tls13NewSessionTicketPayload& b) const { tls13_ticket_body_encode(b, out); }
  void operator()(const EncryptedExtensionsBody& b) const { server_extensions_encode(*b.extensions, out); }
  void operator()(const KeyUpdateBody& b) const { key_update_request_encode(b.request, out); }
  void operator()(const FinishedBody& b) const { payload_encode(b.verify_data.bytes(), out); }
  void operator()(const CertificateStatusBody& b) const { certificate_status_encode(b, out); }
  void operator()(const MessageHashBody& b) const { payload_encode(b.hash.bytes(), out); }
  void operator()(const UnknownHandshakeBody& b) const { payload_encode(b.body.bytes(), out); }
};

}  // namespace

HandshakeType HandshakeMessagePayload::type() const { return std::visit(TypeOf{}, body); }

Decoded<HandshakeMessagePayload> handshake_message_decode(ByteView bytes, ProtocolVersion version) {
  ByteReader r(bytes);
  auto type = enum_read<HandshakeType>(r);
  if (!type) return refuse(type.error());
  auto length = r.u24();
  if (!length) return refuse(length.error());
  // Moves r past the body and limits the new reader to it, so a body reader cannot run into later
  // bytes. A length of 10 with 9 bytes left fails here.
  auto body = r.sub_reader(*length);
  if (!body) return refuse(body.error());
  auto decoded = decode_body(*type, *body, version);
  if (!decoded) return refuse(decoded.error());
  // The decoded message is the whole input: nothing of it may stay unread,
  // inside the body or after it.
  if (body->any_left() || r.any_left()) return refuse(InvalidMessage::trailing_data("HandshakeMessagePayload"));
  return HandshakeMessagePayload{std::move(*decoded)};
}

void handshake_message_encode(const HandshakeMessagePayload& message, Bytes& out, const HelloEncoding& purpose) {
  auto type = message.type();
  // A retry travels as a ServerHello.
  if (type == HT::HelloRetryRequest) type = HT::ServerHello;
  enum_encode(type, out);
  // The body's size is not known before it is written, so three bytes for it are set up first and
  // completed by finish(). Nothing else may be appended between the body and that call.
  auto length = LengthPlaceholder::begin(3, out);
  std::visit(EncodeBody{out, purpose}, message.body);
  length.finish();
}

}  // namespace zelmio::tls::msgs
