/*
 * Converts Encrypted-ClientHello configurations between wire bytes and the structs that hold them.
 * A list read hands each element to the single-config reader, which confines parsing to the
 * declared length and then either decodes the contents or keeps them raw, depending on the
 * version. The encoders mirror that layout and choice. Decoded configurations own their bytes, so
 * they can outlive the input.
 */
#include "tls/msgs/ech.h"

#include "tls/msgs/lists.h"

namespace zelmio::tls::msgs {

namespace {

Decoded<HpkeSymmetricCipherSuite> hpke_suite_read(ByteReader& r) {
  auto kdf = enum_read<HpkeKdf>(r);
  if (!kdf) return refuse(kdf.error());
  auto aead = enum_read<HpkeAead>(r);
  if (!aead) return refuse(aead.error());
  return HpkeSymmetricCipherSuite{*kdf, *aead};
}

// Fields are read in wire order and the first failure ends the read with its own error. The caller
// passes a reader limited to one configuration's body, so a bad inner length cannot reach into the
// next one.
Decoded<EchConfigContents> contents_read(ByteReader& r) {
  HpkeKeyConfig key_config;
  auto config_id = r.u8();
  if (!config_id) return refuse(config_id.error());
  key_config.config_id = *config_id;
  auto kem = enum_read<HpkeKem>(r);
  if (!kem) return refuse(kem.error());
  key_config.kem_id = *kem;
  // The flag refuses an empty public key.
  auto key = bytes_u16_read(r, true);
  if (!key) return refuse(key.error());
  key_config.public_key = std::move(*key);
  auto suites = hpke_symmetric_cipher_suites_read(r);
  if (!suites) return refuse(suites.error());
  key_config.symmetric_cipher_suites = std::move(*suites);
  auto max_name = r.u8();
  if (!max_name) return refuse(max_name.error());
  // An empty name passes this read; accepting it or not is left to DnsName::parse, whose failure
  // is reported as InvalidServerName.
  auto name = bytes_u8_read(r, false);
  if (!name) return refuse(name.error());
  auto public_name = DnsName::parse(base::as_text(*name));
  if (!public_name) return refuse(InvalidMessageKind::InvalidServerName);
  // The list may be empty. Bodies stay uninterpreted and unknown types or duplicates are kept, so
  // 0006 000a 0002 0102 yields one extension with a two-byte body.
  auto extensions = list_read<EchConfigExtension>(r, ListLengthKind::u16(), [](ByteReader& sub)
                                                                             -> Decoded<EchConfigExtension> {
    auto type = extension_type_read(sub);
    if (!type) return refuse(type.error());
    auto body = bytes_u16_read(sub, false);
    if (!body) return refuse(body.error());
    return EchConfigExtension{*type, std::move(*body)};
  });
  if (!extensions) return refuse(extensions.error());
  return EchConfigContents{std::move(key_config), *max_name, std::move(*public_name), std::move(*extensions)};
}

}  // namespace

Decoded<std::vector<HpkeSymmetricCipherSuite>> hpke_symmetric_cipher_suites_read(ByteReader& r) {
  return list_read<HpkeSymmetricCipherSuite>(
      r, ListLengthKind::non_empty_u16(InvalidMessage::illegal_empty_list("HpkeSymmetricCipherSuites")),
      hpke_suite_read);
}

// U16 has the same two-byte length as the reader's kind. An empty vector is written as 0000, which
// the reader refuses.
void hpke_symmetric_cipher_suites_encode(const std::vector<HpkeSymmetricCipherSuite>& suites, Bytes& out) {
  list_encode(suites, ListLengthKind::u16(), out, [](const HpkeSymmetricCipherSuite& s, Bytes& o) {
    enum_encode(s.kdf_id, o);
    enum_encode(s.aead_id, o);
  });
}

Decoded<EchConfig> ech_config_read(ByteReader& r) {
  auto version = enum_read<EchVersion>(r);
  if (!version) return refuse(version.error());
  auto length = r.u16();
  if (!length) return refuse(length.error());
  // Moves r past the whole body before the version is looked at, so a list read can go on after a
  // configuration of another version.
  auto body = r.sub_reader(*length);
  if (!body) return refuse(body.error());
  if (*version != EchVersion::V18) {
    // rest() returns a view into the input, so the bytes are copied for the result to own them.
    auto raw = body->rest();
    return EchConfig{*version, Bytes(raw.begin(), raw.end())};
  }
  auto contents = contents_read(*body);
  if (!contents) return refuse(contents.error());
  return EchConfig{*version, std::move(*contents)};
}

void ech_config_encode(const EchConfig& config, Bytes& out) {
  enum_encode(config.version, out);
  const auto* c = std::get_if<EchConfigContents>(&config.contents);
  // Raw bytes are written back as they are, even under V18. Parsed contents under another version
  // have no raw form and leave a zero length.
  if (config.version != EchVersion::V18 || c == nullptr) {
    const auto* raw = std::get_if<Bytes>(&config.contents);
    payload_u16_encode(raw ? ByteView(*raw) : ByteView(), out);
    return;
  }
  // Covers everything from config_id to the last extension, but not the version, so finish() has
  // to follow the extension list.
  auto length = LengthPlaceholder::begin(2, out);
  u8_encode(c->key_config.config_id, out);
  enum_encode(c->key_config.kem_id, out);
  payload_u16_encode(c->key_config.public_key, out);
  hpke_symmetric_cipher_suites_encode(c->key_config.symmetric_cipher_suites, out);
  u8_encode(c->maximum_name_length, out);
  payload_u8_encode(base::as_bytes(c->public_name.text()), out);
  list_encode(c->extensions, ListLengthKind::u16(), out, [](const EchConfigExtension& e, Bytes& o) {
    extension_type_encode(e.type, o);
    payload_u16_encode(e.body, o);
  });
  length.finish();
}

Decoded<std::vector<EchConfig>> ech_config_list_read(ByteReader& r) {
  return list_read<EchConfig>(r, ListLengthKind::u16(), ech_config_read);
}

// Each configuration completes its own length before the next begins; the list length, written
// last, covers them all.
void ech_config_list_encode(const std::vector<EchConfig>& configs, Bytes& out) {
  list_encode(configs, ListLengthKind::u16(), out, ech_config_encode);
}

}  // namespace zelmio::tls::msgs
