/*
 * Encodes and decodes the ClientHello, with most of the work in its extensions. One macro lists
 * the extension fields and generates the lookups for presence, clearing, copying and listing,
 * while encode_body and decode_body hold the format of each type by hand. Encoding first computes
 * an order from a seed, then writes each present extension behind a reserved length. Decoding
 * fills fields in arrival order, refuses duplicates and insists that each known body is used up.
 * For an encrypted inner hello, the encoder can replace chosen extensions with a list of their
 * types.
 */
#include "tls/msgs/client_hello.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace zelmio::tls::msgs {

namespace {

using ET = ExtensionType;

// The 23 extension fields of ClientExtensions, in declaration order.
#define ZELMIO_CLIENT_EXTENSION_FIELDS(X)                      \
  X(ServerName, server_name)                                   \
  X(StatusRequest, status_request)                             \
  X(EllipticCurves, supported_groups)                          \
  X(ECPointFormats, ec_point_formats)                          \
  X(SignatureAlgorithms, signature_algorithms)                 \
  X(ALProtocolNegotiation, alpn_protocols)                     \
  X(ClientCertificateType, client_certificate_types)           \
  X(ServerCertificateType, server_certificate_types)           \
  X(ExtendedMasterSecret, extended_master_secret)              \
  X(CompressCertificate, compress_certificate)                 \
  X(SessionTicket, session_ticket)                             \
  X(PreSharedKey, pre_shared_key)                              \
  X(EarlyData, early_data)                                     \
  X(SupportedVersions, supported_versions)                     \
  X(Cookie, cookie)                                            \
  X(PSKKeyExchangeModes, psk_key_exchange_modes)               \
  X(CertificateAuthorities, certificate_authorities)           \
  X(KeyShare, key_share)                                       \
  X(TransportParameters, quic_transport_parameters)            \
  X(RenegotiationInfo, renegotiation_info)                     \
  X(TransportParametersDraft, quic_transport_parameters_draft) \
  X(EncryptedClientHello, encrypted_client_hello)              \
  X(EncryptedClientHelloOuterExtensions, ech_outer_extensions)

// Optional fields count as present when they hold a value, plain flags when they are true. An
// optional<bool> such as ec_point_formats takes this overload, so it is present even when the
// value inside is false.
template <class T>
bool is_set(const std::optional<T>& field) {
  return field.has_value();
}
bool is_set(bool field) { return field; }

template <class T>
void reset(std::optional<T>& field) {
  field.reset();
}
void reset(bool& field) { field = false; }

// Decides whether client_extensions_decode sends a type to decode_body. A type added to the field
// list is accepted here at once, so it also needs a case in encode_body and decode_body, where the
// default aborts.
bool has_field(ET type) {
  switch (type) {
#define X(T, f) case ET::T:
    ZELMIO_CLIENT_EXTENSION_FIELDS(X)
#undef X
    return true;
    default: return false;
  }
}

// Serves two purposes: finding duplicates while decoding and skipping absent types while encoding.
// A type without a field is reported as absent.
bool is_present(const ClientExtensions& ext, ET type) {
  switch (type) {
#define X(T, f) \
  case ET::T: return is_set(ext.f);
    ZELMIO_CLIENT_EXTENSION_FIELDS(X)
#undef X
    default: return false;
  }
}

void encode_server_name(const ServerNameValue& name, Bytes& out) {
  auto list = LengthPlaceholder::begin(2, out);
  if (name.kind == ServerNameValue::Kind::HostName) {
    enum_encode(ServerNameType::HostName, out);
    payload_u16_encode(base::as_bytes(name.host_name), out);
  }
  list.finish();
}

void encode_status_request(const CertificateStatusRequest& request, Bytes& out) {
  if (const auto* ocsp = std::get_if<OcspStatusRequest>(&request)) {
    enum_encode(CertificateStatusType::OCSP, out);
    list_encode(ocsp->responder_ids, ListLengthKind::u16(), out,
                [](const Bytes& id, Bytes& o) { payload_u16_encode(id, o); });
    payload_u16_encode(ocsp->extensions, out);
    return;
  }
  // The type byte and the body go out as status_request_decode stored them, so a status type we do
  // not know survives decoding and encoding.
  const auto& unknown = std::get<UnknownStatusRequest>(request);
  u8_encode(unknown.status_type, out);
  payload_encode(unknown.body, out);
}

// Writes the body alone; client_extensions_encode adds the type and length around it. The field
// must be present, because the optionals are dereferenced without a check.
void encode_body(const ClientExtensions& ext, ET type, Bytes& out) {
  switch (type) {
    case ET::ServerName: encode_server_name(*ext.server_name, out); break;
    case ET::StatusRequest: encode_status_request(*ext.status_request, out); break;
    case ET::EllipticCurves: named_groups_encode(*ext.supported_groups, out); break;
    case ET::ECPointFormats: {
      auto list = LengthPlaceholder::begin(1, out);
      // The field keeps only whether code 0 was offered, so no other format is ever written.
      if (*ext.ec_point_formats) u8_encode(0, out);
      list.finish();
      break;
    }
    case ET::SignatureAlgorithms: signature_schemes_encode(*ext.signature_algorithms, out); break;
    case ET::ALProtocolNegotiation: protocol_names_encode(*ext.alpn_protocols, out); break;
    case ET::ClientCertificateType: certificate_types_encode(*ext.client_certificate_types, out); break;
    case ET::ServerCertificateType: certificate_types_encode(*ext.server_certificate_types, out); break;
    case ET::ExtendedMasterSecret:
    // These two carry no data; being sent is the whole message, and the body length stays zero.
    case ET::EarlyData: break;
    case ET::CompressCertificate: compression_algorithms_encode(*ext.compress_certificate, out); break;
    case ET::SessionTicket:
      // Any kind other than Offer leaves the body empty, which decode_body reads back as a default
      // SessionTicketOffer.
      if (ext.session_ticket->kind == SessionTicketOffer::Kind::Offer) payload_encode(ext.session_ticket->ticket, out);
      break;
    case ET::PreSharedKey:
      // Identities come before binders, and the binders end the extension. As pre_shared_key is
      // also placed last in the hello, they end the whole message, which lets a binder cover
      // everything before the binder list.
      psk_identities_encode(ext.pre_shared_key->identities, out);
      psk_binders_encode(ext.pre_shared_key->binders, out);
      break;
    case ET::SupportedVersions: {
      auto list = LengthPlaceholder::begin(1, out);
      // TLS 1.3 goes first because the list is in order of preference. With both flags set the
      // body is the length 4, then 0x0304 and 0x0303.
      if (ext.supported_versions->tls13) enum_encode(ProtocolVersion::Tls13, out);
      if (ext.supported_versions->tls12) enum_encode(ProtocolVersion::Tls12, out);
      list.finish();
      break;
    }
    case ET::Cookie: payload_u16_encode(*ext.cookie, out); break;
    case ET::PSKKeyExchangeModes: {
      auto list = LengthPlaceholder::begin(1, out);
      if (ext.psk_key_exchange_modes->psk_dhe_ke) enum_encode(PskKeyExchangeMode::PSK_DHE_KE, out);
      if (ext.psk_key_exchange_modes->psk_ke) enum_encode(PskKeyExchangeMode::PSK_KE, out);
      list.finish();
      break;
    }
    case ET::CertificateAuthorities: distinguished_names_encode(*ext.certificate_authorities, out); break;
    case ET::KeyShare: key_shares_encode(*ext.key_share, out); break;
    case ET::TransportParameters: payload_encode(*ext.quic_transport_parameters, out); break;
    case ET::RenegotiationInfo: payload_u8_encode(*ext.renegotiation_info, out); break;
    case ET::TransportParametersDraft: payload_encode(*ext.quic_transport_parameters_draft, out); break;
    case ET::EncryptedClientHello:
      if (const auto* outer = std::get_if<EchOuterHello>(&*ext.encrypted_client_hello)) {
        enum_encode(EchClientHelloType::Outer, out);
        enum_encode(outer->cipher_suite.kdf_id, out);
        enum_encode(outer->cipher_suite.aead_id, out);
        u8_encode(outer->config_id, out);
        payload_u16_encode(outer->enc, out);
        payload_u16_encode(outer->payload, out);
      } else {
        // The inner form is this one type byte and nothing more.
        enum_encode(EchClientHelloType::Inner, out);
      }
      break;
    case ET::EncryptedClientHelloOuterExtensions: extension_types_encode(*ext.ech_outer_extensions, out); break;
    default: std::abort();  // only present types are encoded
  }
}

bool contains(const std::vector<ET>& types, ET type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Reads one extension body into its field.
Decoded<void> decode_body(ClientExtensions& ext, ET type, ByteReader& body) {
  // Assigns the field only if decoding succeeded, and otherwise passes the error on. After success
  // the field holds a value, which is what makes the duplicate test in client_extensions_decode
  // work.
  auto store = [](auto& field, auto decoded) -> Decoded<void> {
    if (!decoded) return refuse(decoded.error());
    field = std::move(*decoded);
    return {};
  };
  // Takes what is left of the body as an owned copy, for extensions whose content is kept without
  // being parsed.
  auto whole_body = [&body]() {
    auto rest = body.rest();
    return Bytes(rest.begin(), rest.end());
  };
  switch (type) {
    case ET::ServerName: return store(ext.server_name, server_name_value_decode(body));
    case ET::StatusRequest: return store(ext.status_request, status_request_decode(body));
    case ET::EllipticCurves: return store(ext.supported_groups, named_groups_read(body));
    case ET::ECPointFormats: {
      auto formats = ec_point_formats_read(body);
      if (!formats) return refuse(formats.error());
      // The list is reduced to one flag. Without code 0 the field holds false but is still set, so
      // a second copy of the extension is caught.
      ext.ec_point_formats = std::find(formats->begin(), formats->end(), 0) != formats->end();
      return {};
    }
    case ET::SignatureAlgorithms: return store(ext.signature_algorithms, signature_schemes_read(body));
    case ET::ALProtocolNegotiation: return store(ext.alpn_protocols, protocol_names_read(body));
    case ET::ClientCertificateType: return store(ext.client_certificate_types, certificate_types_read(body));
    case ET::ServerCertificateType: return store(ext.server_certificate_types, certificate_types_read(body));
    case ET::ExtendedMasterSecret:
    case ET::EarlyData: {
      auto empty = body.expect_empty("Empty");
      if (!empty) return empty;
      (type == ET::EarlyData ? ext.early_data : ext.extended_master_secret) = true;
      return {};
    }
    case ET::CompressCertificate: return store(ext.compress_certificate, compression_algorithms_read(body));
    case ET::SessionTicket:
      // An empty body and a ticket mean different things here, so the kind is kept apart from the
      // bytes instead of being inferred from an empty ticket later.
      ext.session_ticket = body.any_left() ? SessionTicketOffer{SessionTicketOffer::Kind::Offer, whole_body()}
                                           : SessionTicketOffer{};
      return {};
    case ET::PreSharedKey: {
      auto identities = psk_identities_read(body);
      if (!identities) return refuse(identities.error());
      auto binders = psk_binders_read(body);
      if (!binders) return refuse(binders.error());
      ext.pre_shared_key = OfferedPsks{std::move(*identities), std::move(*binders)};
      return {};
    }
    case ET::SupportedVersions: {
      auto versions = protocol_versions_read(body);
      if (!versions) return refuse(versions.error());
      // Unknown versions and the peer's order are dropped. A list of 0x0a0a and 0x0304 leaves only
      // the tls13 flag set and encodes again as 0x0304 alone.
      ext.supported_versions = SupportedVersionsOffer{
          std::find(versions->begin(), versions->end(), ProtocolVersion::Tls13) != versions->end(),
          std::find(versions->begin(), versions->end(), ProtocolVersion::Tls12) != versions->end()};
      return {};
    }
    case ET::Cookie: return store(ext.cookie, bytes_u16_read(body, true));
    case ET::PSKKeyExchangeModes: {
      auto modes = psk_key_exchange_modes_read(body);
      if (!modes) return refuse(modes.error());
      // Compares raw codes, so modes we do not know are passed over without an error.
      auto has = [&](PskKeyExchangeMode m) {
        return std::find(modes->begin(), modes->end(), code_of(m)) != modes->end();
      };
      ext.psk_key_exchange_modes =
          PskKeyExchangeModesOffer{has(PskKeyExchangeMode::PSK_DHE_KE), has(PskKeyExchangeMode::PSK_KE)};
      return {};
    }
    case ET::CertificateAuthorities: return store(ext.certificate_authorities, distinguished_names_read(body));
    case ET::KeyShare: return store(ext.key_share, key_shares_read(body));
    case ET::TransportParameters: ext.quic_transport_parameters = whole_body(); return {};
    case ET::RenegotiationInfo: return store(ext.renegotiation_info, bytes_u8_read(body, false));
    case ET::TransportParametersDraft: ext.quic_transport_parameters_draft = whole_body(); return {};
    case ET::EncryptedClientHello: {
      auto kind = ech_client_hello_type_read(body);
      if (!kind) return refuse(kind.error());
      // Returns without looking further into the body; the caller's check for leftover bytes
      // refuses an inner marker with data behind it.
      if (*kind == EchClientHelloType::Inner) {
        ext.encrypted_client_hello = EchInnerMarker{};
        return {};
      }
      if (*kind != EchClientHelloType::Outer) return refuse(InvalidMessageKind::InvalidContentType);
      auto outer = ech_outer_decode(body);
      if (!outer) return refuse(outer.error());
      ext.encrypted_client_hello = std::move(*outer);
      return {};
    }
    case ET::EncryptedClientHelloOuterExtensions: return store(ext.ech_outer_extensions, extension_types_read(body));
    default: std::abort();  // only types with a field come here
  }
}

}  // namespace

// The random has no length prefix, so exactly 32 bytes are taken, and fewer are reported as
// missing data.
Decoded<Random> random_decode(ByteReader& r) {
  auto bytes = r.take(32);
  if (!bytes) return refuse(InvalidMessage::missing_data("Random"));
  Random random;
  std::copy(bytes->begin(), bytes->end(), random.bytes.begin());
  return random;
}

void random_encode(const Random& random, Bytes& out) { out.insert(out.end(), random.bytes.begin(), random.bytes.end()); }

// Too many bytes is a caller's mistake and aborts. Input from the wire must go through
// session_id_read, which returns an error for lengths above 32 before it gets here.
SessionId::SessionId(ByteView bytes) {
  if (bytes.size() > data_.size()) std::abort();
  length_ = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data_.begin());
}

Decoded<SessionId> session_id_read(ByteReader& r) {
  auto length = r.u8();
  if (!length) return refuse(length.error());
  // Tested before any of the id is taken, so a length of 33 fails even if all 33 bytes are there.
  // Zero is valid and gives an empty id.
  if (*length > 32) return refuse(InvalidMessage::trailing_data("SessionID"));
  auto bytes = r.take(*length);
  if (!bytes) return refuse(InvalidMessage::missing_data("SessionID"));
  return SessionId(*bytes);
}

void session_id_encode(const SessionId& id, Bytes& out) { payload_u8_encode(id.bytes(), out); }

ClientExtensionInput alpn_extension_input(std::vector<ProtocolName> protocols) {
  ClientExtensionInput input;
  // With no protocols the field is left alone, so an empty list does not turn into an empty
  // extension.
  if (!protocols.empty()) input.alpn_protocols = std::move(protocols);
  return input;
}

// A server name in SNI is sent without the final dot of an absolute name: "example.com." becomes
// "example.com". At most one dot is removed.
ServerNameValue trim_sni_trailing_dot(const DnsName& name) {
  std::string text = name.text();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return ServerNameValue{ServerNameValue::Kind::HostName, std::move(text)};
}

// Mixes the bits with 32-bit arithmetic that is meant to wrap around. Each step can be inverted,
// so different inputs give different results, and two types under the same seed never share a sort
// key. It orders extensions and is no cryptographic hash.
std::uint32_t extension_order_hash(std::uint32_t x) {
  x = x + 0x7ed55d16u + (x << 12);
  x = (x ^ 0xc761c23cu) ^ (x >> 19);
  x = x + 0x165667b1u + (x << 5);
  x = (x + 0xd3a2646cu) ^ (x << 9);
  x = x + 0xfd7046c5u + (x << 3);
  x = (x ^ 0xb55a4f09u) ^ (x >> 16);
  return x;
}

// Lists types in the order of the field macro, which is the starting order that
// client_extensions_order shuffles.
std::vector<ExtensionType> client_extensions_present_types(const ClientExtensions& ext) {
  std::vector<ExtensionType> types;
#define X(T, f) \
  if (is_set(ext.f)) types.push_back(ET::T);
  ZELMIO_CLIENT_EXTENSION_FIELDS(X)
#undef X
  return types;
}

// Builds the order in three parts: the shuffled types, then contiguous_types as given, then the
// types with a fixed place at the end. The same fields and seed give the same order each time.
// Because a key depends only on its type and the seed, removing one extension does not change how
// the others are ordered among themselves.
std::vector<ExtensionType> client_extensions_order(const ClientExtensions& ext) {
  std::vector<ExtensionType> shuffled;
  for (auto type : client_extensions_present_types(ext)) {
    // These are appended further down, so shuffling them as well would write them twice.
    if (type == ET::PreSharedKey || type == ET::EncryptedClientHello || type == ET::EncryptedClientHelloOuterExtensions ||
        contains(ext.contiguous_types, type)) {
      continue;
    }
    shuffled.push_back(type);
  }
  std::vector<std::pair<std::uint32_t, std::size_t>> keys;
  keys.reserve(shuffled.size());
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    // The seed fills the upper 16 bits and the type code the lower ones: seed 0x0001 with
    // key_share, code 0x0033, hashes 0x00010033.
    std::uint32_t x = code_of(shuffled[i]) | (std::uint32_t{ext.order_seed} << 16);
    keys.emplace_back(extension_order_hash(x), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ExtensionType> order;
  order.reserve(shuffled.size() + ext.contiguous_types.size() + 3);
  for (const auto& key : keys) order.push_back(shuffled[key.second]);
  // Copied without checking for presence, so the result may name absent types, which
  // client_extensions_encode skips. The list must not repeat a type or name one of the three
  // appended below, or that extension would go out twice.
  order.insert(order.end(), ext.contiguous_types.begin(), ext.contiguous_types.end());
  if (ext.ech_outer_extensions) order.push_back(ET::EncryptedClientHelloOuterExtensions);
  if (ext.encrypted_client_hello) order.push_back(ET::EncryptedClientHello);
  // Must stay the last push: TLS 1.3 requires pre_shared_key to be the final extension, and
  // client_extensions_decode refuses a hello that breaks this.
  if (ext.pre_shared_key) order.push_back(ET::PreSharedKey);
  return order;
}

void client_extensions_encode(const ClientExtensions& ext, Bytes& out) {
  auto order = client_extensions_order(ext);
  // Without extensions the block is left out entirely, length included, and the decoder accepts a
  // hello that ends there.
  if (order.empty()) return;
  auto block = LengthPlaceholder::begin(2, out);
  for (auto type : order) {
    // Needed for contiguous types that are not set, including those cleared for an inner hello;
    // encode_body would dereference an empty optional.
    if (!is_present(ext, type)) continue;
    extension_type_encode(type, out);
    auto body = LengthPlaceholder::begin(2, out);
    encode_body(ext, type, out);
    body.finish();
  }
  block.finish();
}

// Leaves contiguous_types as it is, so a cleared type may still be named there. Types without a
// field are ignored.
void client_extensions_clear(ClientExtensions& ext, ExtensionType type) {
  switch (type) {
#define X(T, f)   \
  case ET::T:     \
    reset(ext.f); \
    break;
    ZELMIO_CLIENT_EXTENSION_FIELDS(X)
#undef X
    default: break;
  }
}

// Copies absence too: if src does not have the extension, dst loses it. The seed and
// contiguous_types of dst are not touched.
void client_extensions_copy_one(ClientExtensions& dst, const ClientExtensions& src, ExtensionType type) {
  switch (type) {
#define X(T, f)      \
  case ET::T:        \
    dst.f = src.f;   \
    break;
    ZELMIO_CLIENT_EXTENSION_FIELDS(X)
#undef X
    default: break;
  }
}

// The purpose changes the output only for an encrypted inner hello, which gets an empty session id
// and may have its extensions compressed. Other kinds are written as they stand.
void client_hello_payload_encode(const ClientHelloPayload& hello, Bytes& out, const HelloEncoding& purpose) {
  enum_encode(hello.client_version, out);
  random_encode(hello.random, out);
  const bool inner = purpose.kind == HelloEncoding::Kind::EchInnerHello;
  // The inner hello never carries a session id: the outer one stands in for it.
  session_id_encode(inner ? SessionId() : hello.session_id, out);
  cipher_suites_encode(hello.cipher_suites, out);
  compressions_encode(hello.compression_methods, out);
  if (!inner || purpose.compressed_types.empty()) {
    client_extensions_encode(*hello.extensions, out);
    return;
  }
  // Works on a copy, so the hello keeps its full extensions. The chosen types are cleared and then
  // named in ech_outer_extensions, from which the receiver restores them out of the outer hello.
  // Both steps must use the same list, or an extension would be lost or sent twice.
  ClientExtensions compressed = *hello.extensions;
  for (auto type : purpose.compressed_types) client_extensions_clear(compressed, type);
  compressed.ech_outer_extensions = purpose.compressed_types;
  client_extensions_encode(compressed, out);
}

// Reads the fields in the order in which client_hello_payload_encode writes them and refuses bytes
// after the extension block. The hello is returned only once everything has been read.
Decoded<ClientHelloPayload> client_hello_payload_decode(ByteReader& r) {
  ClientHelloPayload hello;
  auto version = protocol_version_read(r);
  if (!version) return refuse(version.error());
  hello.client_version = *version;
  auto random = random_decode(r);
  if (!random) return refuse(random.error());
  hello.random = *random;
  auto session_id = session_id_read(r);
  if (!session_id) return refuse(session_id.error());
  hello.session_id = *session_id;
  auto suites = cipher_suites_read(r);
  if (!suites) return refuse(suites.error());
  hello.cipher_suites = std::move(*suites);
  auto compressions = compressions_read(r);
  if (!compressions) return refuse(compressions.error());
  hello.compression_methods = std::move(*compressions);
  auto extensions = client_extensions_decode(r);
  if (!extensions) return refuse(extensions.error());
  auto done = r.expect_empty("ClientHelloPayload");
  if (!done) return refuse(done.error());
  hello.extensions = std::move(*extensions);
  return hello;
}

// The order of arrival is not recorded, and order_seed and contiguous_types keep their defaults,
// so encoding the result again may give a different order.
Decoded<ClientExtensions> client_extensions_decode(ByteReader& r) {
  ClientExtensions ext;
  if (!r.any_left()) return ext;  // a hello without an extension block
  auto block = extension_block_read(r);
  if (!block) return refuse(block.error());
  ExtensionCodeSet others;
  while (block->any_left()) {
    auto raw = extension_read(*block);
    if (!raw) return refuse(raw.error());
    if (!has_field(raw->type)) {
      // The body of an extension without a field is dropped; its code is kept for this loop only,
      // to catch a repeat.
      if (!others.insert(code_of(raw->type))) return refuse(InvalidMessage::duplicate_extension(code_of(raw->type)));
    } else {
      if (is_present(ext, raw->type)) return refuse(InvalidMessage::duplicate_extension(code_of(raw->type)));
      auto decoded = decode_body(ext, raw->type, raw->body);
      if (!decoded) return refuse(decoded.error());
      auto done = raw->body.expect_empty("ClientExtensions");
      if (!done) return refuse(done.error());
    }
    // Checked after the extension was read, when anything left in the block must be another
    // extension behind it.
    if (raw->type == ET::PreSharedKey && block->any_left()) {
      return refuse(InvalidMessageKind::PreSharedKeyIsNotFinalExtension);
    }
  }
  return ext;
}

// Malformed input is an error, but a well-formed list without a usable name is not: it gives a
// default ServerNameValue. An address literal is recorded by kind only, without its text.
Decoded<ServerNameValue> server_name_value_decode(ByteReader& r) {
  auto length = list_length_read(r, ListLengthKind::non_empty_u16(InvalidMessage::illegal_empty_list("ServerNames")));
  if (!length) return refuse(length.error());
  auto list = r.sub_reader(*length);
  if (!list) return refuse(list.error());
  std::optional<Bytes> host;
  while (list->any_left()) {
    auto type = enum_read<ServerNameType>(*list, "ServerNameType");
    // A host name read before this point is kept. If the first entry already has another type,
    // host stays empty and the default value is returned.
    if (!type) return refuse(type.error());
    // Entries of other name types, and whatever follows them, are not ours to read.
    if (*type != ServerNameType::HostName) break;
    auto name = bytes_u16_read(*list, true);
    if (!name) return refuse(name.error());
    // One host name at most; a second is refused even if it equals the first.
    if (host) return refuse(InvalidMessageKind::InvalidServerName);
    host = std::move(*name);
  }
  if (!host) return ServerNameValue{};
  // A valid DNS name or address literal is ASCII, so no UTF-8 check is needed first.
  auto text = base::as_text(*host);
  if (is_valid_dns_name(text)) return ServerNameValue{ServerNameValue::Kind::HostName, std::string(text)};
  if (parse_ip_address(text)) return ServerNameValue{ServerNameValue::Kind::IpAddress, {}};
  return ServerNameValue{};
}

Decoded<CertificateStatusRequest> status_request_decode(ByteReader& r) {
  auto type = enum_read<CertificateStatusType>(r);
  if (!type) return refuse(type.error());
  if (*type != CertificateStatusType::OCSP) {
    // The layout behind another status type is unknown, so the rest is kept unparsed together with
    // the code.
    auto rest = r.rest();
    return UnknownStatusRequest{code_of(*type), Bytes(rest.begin(), rest.end())};
  }
  auto ids = list_read<Bytes>(r, ListLengthKind::u16(), [](ByteReader& sub) { return bytes_u16_read(sub, false); });
  if (!ids) return refuse(ids.error());
  auto extensions = bytes_u16_read(r, false);
  if (!extensions) return refuse(extensions.error());
  return OcspStatusRequest{std::move(*ids), std::move(*extensions)};
}

// Expects the type byte to have been read already by decode_body. The order of the fields matches
// the outer branch of encode_body: KDF, AEAD, config id, encapsulated key, payload.
Decoded<EchOuterHello> ech_outer_decode(ByteReader& r) {
  auto kdf = enum_read<HpkeKdf>(r);
  if (!kdf) return refuse(kdf.error());
  auto aead = enum_read<HpkeAead>(r);
  if (!aead) return refuse(aead.error());
  auto config_id = r.u8();
  if (!config_id) return refuse(config_id.error());
  auto enc = bytes_u16_read(r, false);
  if (!enc) return refuse(enc.error());
  auto payload = bytes_u16_read(r, true);
  if (!payload) return refuse(payload.error());
  return EchOuterHello{{*kdf, *aead}, *config_id, std::move(*enc), std::move(*payload)};
}

}  // namespace zelmio::tls::msgs
