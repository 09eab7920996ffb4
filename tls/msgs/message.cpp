/*
 * Converts between typed TLS messages and the payload bytes of records. Incoming data goes through
 * message_payload_decode, which picks a parser by content type; outgoing messages go through
 * message_to_plain, which derives the content type from the payload held and then produces its
 * bytes. Handshake messages keep their original encoding beside the parsed form, and encoding uses
 * only that.
 */
#include "tls/msgs/message.h"

namespace zelmio::tls::msgs {

namespace {

// One overload per variant alternative: a new payload type without one here and in EncodePayload
// does not compile. A single message and a flight share the Handshake type.
struct ContentTypeOf {
  ContentType operator()(const AlertMessagePayload&) const { return ContentType::Alert; }
  ContentType operator()(const HandshakeMessage&) const { return ContentType::Handshake; }
  ContentType operator()(const HandshakeFlight&) const { return ContentType::Handshake; }
  ContentType operator()(const ChangeCipherSpecPayload&) const { return ContentType::ChangeCipherSpec; }
  ContentType operator()(const ApplicationDataPayload&) const { return ContentType::ApplicationData; }
};

// Appends to out and adds no record header or length.
struct EncodePayload {
  Bytes& out;
  void operator()(const AlertMessagePayload& p) const {
    enum_encode(p.level, out);
    enum_encode(p.description, out);
  }
  void operator()(const HandshakeMessage& p) const { payload_encode(p.encoded.bytes(), out); }
  void operator()(const HandshakeFlight& p) const { payload_encode(p.bytes, out); }
  // The body is the constant 1, the one value change_cipher_spec_decode accepts.
  void operator()(const ChangeCipherSpecPayload&) const { u8_encode(1, out); }
  void operator()(const ApplicationDataPayload& p) const { payload_encode(p.bytes.bytes(), out); }
};

Decoded<TlsMessagePayload> alert_decode(ByteReader& r) {
  auto level = enum_read<AlertLevel>(r);
  if (!level) return refuse(level.error());
  auto description = enum_read<AlertDescription>(r);
  if (!description) return refuse(description.error());
  // An alert must fill its payload exactly, so trailing bytes, including a second alert, are
  // refused.
  auto done = r.expect_empty("AlertMessagePayload");
  if (!done) return refuse(done.error());
  return AlertMessagePayload{*level, *description};
}

Decoded<TlsMessagePayload> change_cipher_spec_decode(ByteReader& r) {
  auto value = r.u8();
  if (!value) return refuse(value.error());
  if (*value != 1) return refuse(InvalidMessageKind::InvalidCcs);
  auto done = r.expect_empty("ChangeCipherSpecPayload");
  if (!done) return refuse(done.error());
  return ChangeCipherSpecPayload{};
}

}  // namespace

ContentType content_type_of(const TlsMessagePayload& payload) { return std::visit(ContentTypeOf{}, payload); }

Decoded<TlsMessagePayload> message_payload_decode(ContentType type, ProtocolVersion version, ByteView payload) {
  ByteReader r(payload);
  switch (type) {
    // Application data is not parsed, and an empty payload is accepted. The result is built as
    // borrowed, so treat it as tied to the lifetime of the caller's bytes.
    case ContentType::ApplicationData: return ApplicationDataPayload{PayloadBytes::borrowed(payload)};
    case ContentType::Alert: return alert_decode(r);
    case ContentType::ChangeCipherSpec: return change_cipher_spec_decode(r);
    case ContentType::Handshake: {
      // Only this case uses the version, as handshake layouts differ between TLS 1.2 and 1.3. The
      // whole payload is kept as the encoding, so it should hold exactly one message.
      auto parsed = handshake_message_decode(payload, version);
      if (!parsed) return refuse(parsed.error());
      return HandshakeMessage{std::move(*parsed), PayloadBytes::borrowed(payload)};
    }
    default: return refuse(InvalidMessageKind::InvalidContentType);
  }
}

void message_payload_encode(const TlsMessagePayload& payload, Bytes& out) { std::visit(EncodePayload{out}, payload); }

PlainRecord message_to_plain(TlsMessage&& message) {
  PlainRecord record{content_type_of(message.payload), message.version, {}};
  // Application data can be large, so its bytes are moved out instead of being appended through
  // the encoder.
  if (auto* data = std::get_if<ApplicationDataPayload>(&message.payload)) {
    record.payload = std::move(data->bytes).into_vec();
  } else {
    message_payload_encode(message.payload, record.payload);
  }
  return record;
}

}  // namespace zelmio::tls::msgs
