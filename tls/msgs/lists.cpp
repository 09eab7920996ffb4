/*
 * Reads and writes the length-prefixed lists inside handshake messages, plus the framing of
 * extension blocks. Most functions only choose a length kind and an element codec and hand both to
 * list_read or list_encode; the small helpers at the top supply those codecs. Single-byte lists
 * skip the element step and return a view of the input. For extensions, extension_block_read comes
 * first and extension_read is then called on the reader it returns, once per extension.
 */
#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

namespace {

// Wraps enum_read in a lambda so that list_read can be given it as an element reader; a template
// name alone cannot be passed as a value.
template <class E>
auto enum_reader() {
  return [](ByteReader& r) { return enum_read<E>(r); };
}

// The matching element writer. The code is passed by value, since it is no bigger than a small
// integer.
template <class E>
auto enum_writer() {
  return [](E v, Bytes& out) { enum_encode(v, out); };
}

// Returns a slice of the reader's own input instead of a vector, so the result must not outlive
// the bytes behind r. An empty list is refused by the length kind, while a length that runs past
// the input is reported as MessageTooShort. For example, input 02 00 01 yields the two bytes 00
// 01, and 03 00 01 is refused.
Decoded<ByteView> byte_list_read(ByteReader& r, std::string_view name) {
  auto length = list_length_read(r, ListLengthKind::non_empty_u8(InvalidMessage::illegal_empty_list(name)));
  if (!length) return refuse(length.error());
  auto bytes = r.take(*length);
  if (!bytes) return refuse(InvalidMessageKind::MessageTooShort);
  return *bytes;
}

// Ties the list's name to the error raised for an empty list, so the refusal says which list was
// at fault.
ListLengthKind non_empty_u8(std::string_view name) {
  return ListLengthKind::non_empty_u8(InvalidMessage::illegal_empty_list(name));
}
ListLengthKind non_empty_u16(std::string_view name) {
  return ListLengthKind::non_empty_u16(InvalidMessage::illegal_empty_list(name));
}

// Adapters that fix the non-empty flag or the prefix width, giving the two-argument and
// one-argument shapes that the list functions call. They serve elements that are plain byte
// strings.
Decoded<Bytes> owned_u16_nonempty(ByteReader& r) { return bytes_u16_read(r, true); }
Decoded<Bytes> owned_u8_nonempty(ByteReader& r) { return bytes_u8_read(r, true); }
void write_u16_bytes(const Bytes& b, Bytes& out) { payload_u16_encode(b, out); }
void write_u8_bytes(const Bytes& b, Bytes& out) { payload_u8_encode(b, out); }

}  // namespace

Decoded<std::vector<CipherSuite>> cipher_suites_read(ByteReader& r) {
  // The length prefix counts bytes, not elements: three 16-bit suites are announced as 6.
  return list_read<CipherSuite>(r, non_empty_u16("CipherSuites"), enum_reader<CipherSuite>());
}
void cipher_suites_encode(const std::vector<CipherSuite>& suites, Bytes& out) {
  list_encode(suites, ListLengthKind::u16(), out, enum_writer<CipherSuite>());
}

Decoded<std::vector<NamedGroup>> named_groups_read(ByteReader& r) {
  return list_read<NamedGroup>(r, non_empty_u16("NamedGroups"), enum_reader<NamedGroup>());
}
void named_groups_encode(const std::vector<NamedGroup>& groups, Bytes& out) {
  list_encode(groups, ListLengthKind::u16(), out, enum_writer<NamedGroup>());
}

Decoded<std::vector<SignatureScheme>> signature_schemes_read(ByteReader& r) {
  // Uses its own error kind instead of a named empty-list error, so callers can tell a missing
  // signature scheme from other empty lists.
  return list_read<SignatureScheme>(r, ListLengthKind::non_empty_u16(InvalidMessageKind::NoSignatureSchemes),
                                    enum_reader<SignatureScheme>());
}
void signature_schemes_encode(const std::vector<SignatureScheme>& schemes, Bytes& out) {
  list_encode(schemes, ListLengthKind::u16(), out, enum_writer<SignatureScheme>());
}

Decoded<std::vector<ProtocolName>> protocol_names_read(ByteReader& r) {
  // Two levels of length: 16 bits around the list and 8 bits around each name. The single name
  // "h2" is 00 03 02 68 32, where 3 covers the name's own length byte. A zero-length name is
  // refused even when the list itself is not empty.
  return list_read<ProtocolName>(r, non_empty_u16("ProtocolNames"), owned_u8_nonempty);
}
void protocol_names_encode(const std::vector<ProtocolName>& names, Bytes& out) {
  list_encode(names, ListLengthKind::u16(), out, write_u8_bytes);
}

Decoded<std::vector<CertificateType>> certificate_types_read(ByteReader& r) {
  return list_read<CertificateType>(r, non_empty_u8("CertificateTypes"), enum_reader<CertificateType>());
}
void certificate_types_encode(const std::vector<CertificateType>& types, Bytes& out) {
  // The 8-bit lists reuse their reading kind for writing, because it also sets the prefix width;
  // changing it on one side only would break the round trip.
  list_encode(types, non_empty_u8("CertificateTypes"), out, enum_writer<CertificateType>());
}

Decoded<std::vector<ClientCertificateType>> client_certificate_types_read(ByteReader& r) {
  return list_read<ClientCertificateType>(r, non_empty_u8("ClientCertificateTypes"),
                                          enum_reader<ClientCertificateType>());
}
void client_certificate_types_encode(const std::vector<ClientCertificateType>& types, Bytes& out) {
  list_encode(types, non_empty_u8("ClientCertificateTypes"), out, enum_writer<ClientCertificateType>());
}

Decoded<std::vector<CertificateCompressionAlgorithm>> compression_algorithms_read(ByteReader& r) {
  // An 8-bit length allows at most 255 bytes, so no more than 127 of these 16-bit codes fit.
  return list_read<CertificateCompressionAlgorithm>(r, non_empty_u8("CertificateCompressionAlgorithms"),
                                                    enum_reader<CertificateCompressionAlgorithm>());
}
void compression_algorithms_encode(const std::vector<CertificateCompressionAlgorithm>& algs, Bytes& out) {
  list_encode(algs, non_empty_u8("CertificateCompressionAlgorithms"), out,
              enum_writer<CertificateCompressionAlgorithm>());
}

Decoded<std::vector<Compression>> compressions_read(ByteReader& r) {
  return list_read<Compression>(r, non_empty_u8("Compressions"), enum_reader<Compression>());
}
void compressions_encode(const std::vector<Compression>& methods, Bytes& out) {
  list_encode(methods, non_empty_u8("Compressions"), out, enum_writer<Compression>());
}

Decoded<std::vector<PskIdentity>> psk_identities_read(ByteReader& r) {
  // Each entry is an identity with its own 16-bit length, then a 32-bit age. A 32-byte identity
  // therefore takes 2 + 32 + 4 = 38 bytes of the list. The age is stored as received, with no
  // conversion here.
  return list_read<PskIdentity>(r, non_empty_u16("PskIdentities"), [](ByteReader& sub) -> Decoded<PskIdentity> {
    auto identity = bytes_u16_read(sub, true);
    if (!identity) return refuse(identity.error());
    auto age = sub.u32();
    if (!age) return refuse(age.error());
    return PskIdentity{std::move(*identity), *age};
  });
}
void psk_identities_encode(const std::vector<PskIdentity>& identities, Bytes& out) {
  // Must write the fields in the order the reader above takes them.
  list_encode(identities, ListLengthKind::u16(), out, [](const PskIdentity& id, Bytes& o) {
    payload_u16_encode(id.identity, o);
    u32_encode(id.obfuscated_ticket_age, o);
  });
}

Decoded<std::vector<Bytes>> psk_binders_read(ByteReader& r) {
  // Binders are matched to identities by position in TLS 1.3, so their order is kept. Nothing here
  // compares the two counts; that is left to the caller.
  return list_read<Bytes>(r, non_empty_u16("PskBinders"), owned_u8_nonempty);
}
void psk_binders_encode(const std::vector<Bytes>& binders, Bytes& out) {
  list_encode(binders, ListLengthKind::u16(), out, write_u8_bytes);
}

Decoded<std::vector<ExtensionType>> extension_types_read(ByteReader& r) {
  return list_read<ExtensionType>(r, non_empty_u8("ExtensionTypes"), enum_reader<ExtensionType>());
}
void extension_types_encode(const std::vector<ExtensionType>& types, Bytes& out) {
  list_encode(types, non_empty_u8("ExtensionTypes"), out, enum_writer<ExtensionType>());
}

Decoded<std::vector<ProtocolVersion>> protocol_versions_read(ByteReader& r) {
  return list_read<ProtocolVersion>(r, non_empty_u8("ProtocolVersions"), enum_reader<ProtocolVersion>());
}

Decoded<ByteView> ec_point_formats_read(ByteReader& r) { return byte_list_read(r, "ECPointFormats"); }
Decoded<ByteView> psk_key_exchange_modes_read(ByteReader& r) { return byte_list_read(r, "PskKeyExchangeModes"); }

Decoded<std::vector<DistinguishedName>> distinguished_names_read(ByteReader& r) {
  // The plain 16-bit kind accepts 00 00 as an empty list, yet a name inside a non-empty list must
  // still have at least one byte.
  return list_read<DistinguishedName>(r, ListLengthKind::u16(), owned_u16_nonempty);
}
void distinguished_names_encode(const std::vector<DistinguishedName>& names, Bytes& out) {
  list_encode(names, ListLengthKind::u16(), out, write_u16_bytes);
}

// Also usable on its own, for a message that carries one entry without a list around it. A 32-byte
// key makes an entry of 2 + 2 + 32 = 36 bytes.
Decoded<KeyShareEntry> key_share_entry_read(ByteReader& r) {
  auto group = named_group_read(r);
  if (!group) return refuse(group.error());
  auto key = bytes_u16_read(r, true);
  if (!key) return refuse(key.error());
  return KeyShareEntry{*group, std::move(*key)};
}
void key_share_entry_encode(const KeyShareEntry& entry, Bytes& out) {
  enum_encode(entry.group, out);
  payload_u16_encode(entry.payload, out);
}
Decoded<std::vector<KeyShareEntry>> key_shares_read(ByteReader& r) {
  // Duplicate groups are not looked for here; entries come back as they were sent.
  return list_read<KeyShareEntry>(r, ListLengthKind::u16(), key_share_entry_read);
}
void key_shares_encode(const std::vector<KeyShareEntry>& entries, Bytes& out) {
  list_encode(entries, ListLengthKind::u16(), out, key_share_entry_encode);
}

// Confines later reads to the block, so an extension whose length is too large cannot reach into
// the bytes after it.
Decoded<ByteReader> extension_block_read(ByteReader& r) {
  auto length = r.u16();
  if (!length) return refuse(length.error());
  return r.sub_reader(*length);
}

// Takes one extension from the block. An exhausted block fails at the type, so callers test for
// remaining bytes before each call. The body is handed on unparsed and repeated types are not
// noticed here.
Decoded<RawExtension> extension_read(ByteReader& block) {
  auto type = extension_type_read(block);
  if (!type) return refuse(type.error());
  auto length = block.u16();
  if (!length) return refuse(length.error());
  auto body = block.sub_reader(*length);
  if (!body) return refuse(body.error());
  return RawExtension{*type, *body};
}

}  // namespace zelmio::tls::msgs
