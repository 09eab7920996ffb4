/*
 * Translates the two server answers between wire bytes and records. Reading goes from the message
 * reader, which takes the leading fields in wire order, to a block decoder that cuts out one
 * extension at a time and hands its body to the branch for its type; the first error ends the read
 * and no partial record comes back. Writing appends to one output vector, with each length filled
 * in once its contents are there. ServerHello extensions have a fixed write order and tolerate
 * unknown types, while a HelloRetryRequest refuses unknown types and replays the order it
 * recorded.
 */
#include "tls/msgs/server_hello.h"

#include <algorithm>

namespace zelmio::tls::msgs {

namespace {

using ET = ExtensionType;

// Set means present, whatever the value: an ec_point_formats holding false still counts, and so
// does a pre_shared_key of 0. The template takes the optional fields and the overload below takes
// the plain flags, so the table macro can treat both kinds alike.
template <class T>
bool is_set(const std::optional<T>& field) {
  return field.has_value();
}
bool is_set(bool field) { return field; }

// The field of each type, or nothing for types the record does not hold.
#define ZELMIO_SERVER_EXTENSION_FIELDS(X)                      \
  X(ECPointFormats, ec_point_formats)                          \
  X(ServerName, server_name)                                   \
  X(SessionTicket, session_ticket)                             \
  X(RenegotiationInfo, renegotiation_info)                     \
  X(ALProtocolNegotiation, alpn_protocols)                     \
  X(KeyShare, key_share)                                       \
  X(PreSharedKey, pre_shared_key)                              \
  X(ClientCertificateType, client_certificate_types)           \
  X(ServerCertificateType, server_certificate_types)           \
  X(ExtendedMasterSecret, extended_master_secret)              \
  X(StatusRequest, status_request)                             \
  X(SupportedVersions, supported_versions)                     \
  X(TransportParameters, quic_transport_parameters)            \
  X(TransportParametersDraft, quic_transport_parameters_draft) \
  X(EarlyData, early_data)                                     \
  X(EncryptedClientHello, encrypted_client_hello)

// Three answers: no value when the record has no field for the type, false when the field is still
// unset, true when it is set. The decoder needs all three to tell an unknown extension from a
// first and from a repeated one. A new field must be in the table above, or its extension is filed
// as unknown and never reaches decode_body.
std::optional<bool> presence(const ServerExtensions& ext, ET type) {
  switch (type) {
#define X(T, f) \
  case ET::T: return is_set(ext.f);
    ZELMIO_SERVER_EXTENSION_FIELDS(X)
#undef X
    default: return std::nullopt;
  }
}

// Fills the one field that belongs to the type. A branch need not check for bytes left over in the
// body, because server_extensions_decode does so after each call; branches check only what lies in
// a nested list or needs its own error.
Decoded<void> decode_body(ServerExtensions& ext, ET type, ByteReader& body) {
  // Taking the rest also consumes it, so the caller's check for leftover bytes passes. The bytes
  // are copied, so the record does not depend on the receive buffer.
  auto whole_body = [&body]() {
    auto rest = body.rest();
    return Bytes(rest.begin(), rest.end());
  };
  // For extensions whose mere presence is the message. The flag is set only after the body proved
  // empty, and a body with bytes in it is reported as trailing data under "Empty", before the
  // caller's general check can run.
  auto acknowledge = [&body](bool& flag) -> Decoded<void> {
    auto empty = body.expect_empty("Empty");
    if (!empty) return empty;
    flag = true;
    return {};
  };
  switch (type) {
    case ET::ECPointFormats: {
      auto formats = ec_point_formats_read(body);
      if (!formats) return refuse(formats.error());
      // Format 0 is the uncompressed one. A list without it stores false rather than leaving the
      // field unset, so a second such extension is still caught as a duplicate.
      ext.ec_point_formats = std::find(formats->begin(), formats->end(), 0) != formats->end();
      return {};
    }
    case ET::ServerName: return acknowledge(ext.server_name);
    case ET::SessionTicket: return acknowledge(ext.session_ticket);
    case ET::ExtendedMasterSecret: return acknowledge(ext.extended_master_secret);
    case ET::StatusRequest: return acknowledge(ext.status_request);
    case ET::EarlyData: return acknowledge(ext.early_data);
    case ET::RenegotiationInfo: {
      // The false admits an empty value, which is what an initial handshake carries; the field is
      // then present but empty.
      auto info = bytes_u8_read(body, false);
      if (!info) return refuse(info.error());
      ext.renegotiation_info = std::move(*info);
      return {};
    }
    case ET::ALProtocolNegotiation: {
      // The list has its own 16-bit length inside the extension body. It must not be zero, and the
      // names are read from a sub-reader bounded by it, so a name cannot run past its list.
      auto length =
          list_length_read(body, ListLengthKind::non_empty_u16(InvalidMessage::illegal_empty_list("ProtocolNames")));
      if (!length) return refuse(length.error());
      auto list = body.sub_reader(*length);
      if (!list) return refuse(list.error());
      auto name = bytes_u8_read(*list, true);
      if (!name) return refuse(name.error());
      // The server selects exactly one protocol. With a list of 02 68 32 02 68 33 the first name
      // takes three bytes, and the three left over cause the refusal.
      auto single = list->expect_empty("SingleProtocolName");
      if (!single) return single;
      ext.alpn_protocols = std::move(*name);
      return {};
    }
    case ET::KeyShare: {
      auto entry = key_share_entry_read(body);
      if (!entry) return refuse(entry.error());
      ext.key_share = std::move(*entry);
      return {};
    }
    case ET::PreSharedKey: {
      auto index = body.u16();
      if (!index) return refuse(index.error());
      ext.pre_shared_key = *index;
      return {};
    }
    case ET::ClientCertificateType:
    case ET::ServerCertificateType: {
      // Both directions share one wire form, a single type and not a list; the extension type then
      // picks the field it goes into.
      auto cert_type = enum_read<CertificateType>(body);
      if (!cert_type) return refuse(cert_type.error());
      (type == ET::ClientCertificateType ? ext.client_certificate_types : ext.server_certificate_types) = *cert_type;
      return {};
    }
    case ET::SupportedVersions: {
      auto version = protocol_version_read(body);
      if (!version) return refuse(version.error());
      ext.supported_versions = *version;
      return {};
    }
    case ET::TransportParameters: ext.quic_transport_parameters = whole_body(); return {};
    case ET::TransportParametersDraft: ext.quic_transport_parameters_draft = whole_body(); return {};
    case ET::EncryptedClientHello: {
      auto configs = ech_config_list_read(body);
      if (!configs) return refuse(configs.error());
      ext.encrypted_client_hello = std::move(*configs);
      return {};
    }
    default: return {};  // not reached: only types with a field come here
  }
}

// Writes one extension: type, body length, body.
template <class WriteBody>
void write_extension(ET type, Bytes& out, WriteBody&& body) {
  extension_type_encode(type, out);
  // The body is appended straight to the output, so its length is known only afterwards: the
  // placeholder holds two bytes and finish() fills them in. The callback must write to this same
  // vector. Placeholders nest, and an inner one has to be finished before the one around it.
  auto length = LengthPlaceholder::begin(2, out);
  body();
  length.finish();
}

// A null ech_override writes the stored confirmation; otherwise the override replaces its bytes,
// but only where the field is set, so it never adds an extension.
void hrr_extensions_encode_with(const HelloRetryRequestExtensions& ext, Bytes& out, const Bytes* ech_override) {
  static const std::vector<ET> kDefaultOrder{ET::KeyShare, ET::Cookie, ET::SupportedVersions,
                                             ET::EncryptedClientHello};
  // A recorded order is followed even when it is empty, which writes no extension at all. A field
  // that is set but missing from the order is left out, and a listed type whose field is unset is
  // skipped, so code that changes a received record must keep the order in step.
  const auto& order = ext.order ? *ext.order : kDefaultOrder;
  auto block = LengthPlaceholder::begin(2, out);
  for (auto type : order) {
    switch (type) {
      case ET::KeyShare:
        if (ext.key_share) write_extension(type, out, [&] { enum_encode(*ext.key_share, out); });
        break;
      case ET::Cookie:
        if (ext.cookie) write_extension(type, out, [&] { payload_u16_encode(*ext.cookie, out); });
        break;
      case ET::SupportedVersions:
        if (ext.supported_versions) write_extension(type, out, [&] { enum_encode(*ext.supported_versions, out); });
        break;
      case ET::EncryptedClientHello:
        if (ext.encrypted_client_hello) {
          write_extension(type, out, [&] { payload_encode(ech_override ? *ech_override : *ext.encrypted_client_hello, out); });
        }
        break;
      default: break;
    }
  }
  block.finish();
}

}  // namespace

// SHA-256("HelloRetryRequest").
const Random kHelloRetryRequestRandom{{0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                       0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                       0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c}};

// Accepts extensions in any sequence but each type only once, whether it has a field or not.
Decoded<ServerExtensions> server_extensions_decode(ByteReader& r) {
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  ServerExtensions ext;
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    auto code = code_of(raw->type);
    auto present = presence(ext, raw->type);
    if (!present) {
      // For types without a field the set of codes does the duplicate check: insert fails when the
      // code is already there. The body is skipped unread, so its contents cannot cause an error.
      if (!ext.unknown_extensions.insert(code)) return refuse(InvalidMessage::duplicate_extension(code));
      continue;
    }
    // This has to come before decode_body, which would overwrite the earlier value and hide the
    // repetition.
    if (*present) return refuse(InvalidMessage::duplicate_extension(code));
    auto decoded = decode_body(ext, raw->type, raw->body);
    if (!decoded) return refuse(decoded.error());
    // Catches a value followed by extra bytes, such as a supported version sent as 03 04 00: the
    // reader takes two bytes and the third is refused here.
    auto done = raw->body.expect_empty("ServerExtensions");
    if (!done) return refuse(done.error());
  }
  return ext;
}

void server_extensions_encode(const ServerExtensions& ext, Bytes& out) {
  auto block = LengthPlaceholder::begin(2, out);
  // An acknowledgement is a type with a zero length, so server_name comes out as 00 00 00 00. A
  // false flag writes nothing.
  auto ack = [&](ET type, bool flag) {
    if (flag) write_extension(type, out, [] {});
  };
  // True gives 00 0b 00 02 01 00, a list with the single format 0; false still writes the
  // extension, with an empty list: 00 0b 00 01 00.
  if (ext.ec_point_formats) {
    write_extension(ET::ECPointFormats, out, [&] {
      auto list = LengthPlaceholder::begin(1, out);
      if (*ext.ec_point_formats) u8_encode(0, out);
      list.finish();
    });
  }
  ack(ET::ServerName, ext.server_name);
  ack(ET::SessionTicket, ext.session_ticket);
  if (ext.renegotiation_info) {
    write_extension(ET::RenegotiationInfo, out, [&] { payload_u8_encode(*ext.renegotiation_info, out); });
  }
  if (ext.alpn_protocols) {
    // Even a single name is wrapped in a list, which makes three lengths. For "h2" the result is
    // 00 10, 00 05 for the body, 00 03 for the list, 02 for the name, then 68 32.
    write_extension(ET::ALProtocolNegotiation, out, [&] {
      auto list = LengthPlaceholder::begin(2, out);
      payload_u8_encode(*ext.alpn_protocols, out);
      list.finish();
    });
  }
  if (ext.key_share) write_extension(ET::KeyShare, out, [&] { key_share_entry_encode(*ext.key_share, out); });
  if (ext.pre_shared_key) write_extension(ET::PreSharedKey, out, [&] { u16_encode(*ext.pre_shared_key, out); });
  if (ext.client_certificate_types) {
    write_extension(ET::ClientCertificateType, out, [&] { enum_encode(*ext.client_certificate_types, out); });
  }
  if (ext.server_certificate_types) {
    write_extension(ET::ServerCertificateType, out, [&] { enum_encode(*ext.server_certificate_types, out); });
  }
  ack(ET::ExtendedMasterSecret, ext.extended_master_secret);
  ack(ET::StatusRequest, ext.status_request);
  if (ext.supported_versions) {
    write_extension(ET::SupportedVersions, out, [&] { enum_encode(*ext.supported_versions, out); });
  }
  if (ext.quic_transport_parameters) {
    write_extension(ET::TransportParameters, out, [&] { payload_encode(*ext.quic_transport_parameters, out); });
  }
  if (ext.quic_transport_parameters_draft) {
    write_extension(ET::TransportParametersDraft, out,
                    [&] { payload_encode(*ext.quic_transport_parameters_draft, out); });
  }
  ack(ET::EarlyData, ext.early_data);
  if (ext.encrypted_client_hello) {
    write_extension(ET::EncryptedClientHello, out, [&] { ech_config_list_encode(*ext.encrypted_client_hello, out); });
  }
  block.finish();
}

bool server_extensions_contains_any(const ServerExtensions& ext, std::span<const ExtensionType> types) {
  // Types without a field give no value, which counts as false. Codes in unknown_extensions are
  // not consulted, and an empty list of types gives false.
  return std::any_of(types.begin(), types.end(), [&](ET type) { return presence(ext, type).value_or(false); });
}

Decoded<HelloRetryRequestExtensions> hrr_extensions_read(ByteReader& r) {
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  HelloRetryRequestExtensions ext;
  // Marks the record as received even if the block turns out empty, and gives the push_back below
  // a vector to work on.
  ext.order.emplace();
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    auto& body = raw->body;
    switch (raw->type) {
      case ET::SupportedVersions: {
        if (ext.supported_versions) return refuse(InvalidMessage::duplicate_extension(43));
        auto version = protocol_version_read(body);
        if (!version) return refuse(version.error());
        ext.supported_versions = *version;
        break;
      }
      case ET::Cookie: {
        if (ext.cookie) return refuse(InvalidMessage::duplicate_extension(44));
        auto cookie = bytes_u16_read(body, true);
        if (!cookie) return refuse(cookie.error());
        ext.cookie = std::move(*cookie);
        break;
      }
      case ET::KeyShare: {
        if (ext.key_share) return refuse(InvalidMessage::duplicate_extension(51));
        auto group = named_group_read(body);
        if (!group) return refuse(group.error());
        ext.key_share = *group;
        break;
      }
      case ET::EncryptedClientHello: {
        if (ext.encrypted_client_hello) {
          return refuse(InvalidMessage::duplicate_extension(code_of(ET::EncryptedClientHello)));
        }
        // Taken without looking at the length or contents. An empty body still sets the field, so
        // a second one is a duplicate.
        auto rest = body.rest();
        ext.encrypted_client_hello = Bytes(rest.begin(), rest.end());
        break;
      }
      // Unlike in a ServerHello, a type without a field here is an error, even one that is valid
      // in other messages.
      default: return refuse(InvalidMessageKind::UnknownHelloRetryRequestExtension);
    }
    auto done = body.expect_empty("HelloRetryRequestExtensions");
    if (!done) return refuse(done.error());
    // Appended only after the body was read to its end, so each type in the order has its field
    // set and appears once. That is what lets the encoder reproduce the block.
    ext.order->push_back(raw->type);
  }
  return ext;
}

void hrr_extensions_encode(const HelloRetryRequestExtensions& ext, Bytes& out) {
  hrr_extensions_encode_with(ext, out, nullptr);
}

Decoded<ServerHelloPayload> server_hello_read(ByteReader& r) {
  ServerHelloPayload hello;
  auto session_id = session_id_read(r);
  if (!session_id) return refuse(session_id.error());
  hello.session_id = *session_id;
  auto suite = cipher_suite_read(r);
  if (!suite) return refuse(suite.error());
  hello.cipher_suite = *suite;
  auto compression = enum_read<Compression>(r);
  if (!compression) return refuse(compression.error());
  hello.compression_method = *compression;
  // A ServerHello may end right after the compression method, and the extensions then stay at
  // their defaults. Once a single byte follows, a full block with its 16-bit length is required.
  if (r.any_left()) {
    auto extensions = server_extensions_decode(r);
    if (!extensions) return refuse(extensions.error());
    hello.extensions = std::move(*extensions);
  }
  auto done = r.expect_empty("ServerHelloPayload");
  if (!done) return refuse(done.error());
  return hello;
}

Decoded<HelloRetryRequestPayload> hello_retry_request_read(ByteReader& r) {
  HelloRetryRequestPayload hrr;
  auto session_id = session_id_read(r);
  if (!session_id) return refuse(session_id.error());
  hrr.session_id = *session_id;
  auto suite = cipher_suite_read(r);
  if (!suite) return refuse(suite.error());
  hrr.cipher_suite = *suite;
  auto compression = enum_read<Compression>(r);
  if (!compression) return refuse(compression.error());
  // Compression is checked here and then dropped: the record has no field for it, and the encoder
  // writes Null. The check comes before the extensions, so it wins when both are bad.
  if (*compression != Compression::Null) return refuse(InvalidMessageKind::UnsupportedCompression);
  // Not optional as in server_hello_read: a request that ends after the compression method fails
  // for lack of the block length.
  auto extensions = hrr_extensions_read(r);
  if (!extensions) return refuse(extensions.error());
  hrr.extensions = std::move(*extensions);
  return hrr;
}

// Writes the whole body, version and random included, although server_hello_read starts after
// them. A received message encodes back correctly only once the caller has filled those two in.
void server_hello_encode(const ServerHelloPayload& hello, Bytes& out, const HelloEncoding& /*purpose*/) {
  enum_encode(hello.legacy_version, out);
  random_encode(hello.random, out);
  session_id_encode(hello.session_id, out);
  enum_encode(hello.cipher_suite, out);
  enum_encode(hello.compression_method, out);
  server_extensions_encode(*hello.extensions, out);
}

void hello_retry_request_encode(const HelloRetryRequestPayload& hrr, Bytes& out, const HelloEncoding& purpose) {
  enum_encode(hrr.legacy_version, out);
  // The record has no random of its own, because this fixed value is what tells the message apart
  // from an ordinary ServerHello.
  random_encode(kHelloRetryRequestRandom, out);
  session_id_encode(hrr.session_id, out);
  enum_encode(hrr.cipher_suite, out);
  enum_encode(Compression::Null, out);
  // The ECH acceptance transcript sees the confirmation as zeros.
  static const Bytes kZeroConfirmation(8, 0);
  // Both conditions are needed: the purpose asks for zeros, and there must be a confirmation to
  // replace. Everything else is written the same for either purpose.
  const bool zeroed = purpose.kind == HelloEncoding::Kind::EchConfirmation && hrr.extensions.encrypted_client_hello;
  hrr_extensions_encode_with(hrr.extensions, out, zeroed ? &kZeroConfirmation : nullptr);
}

}  // namespace zelmio::tls::msgs
