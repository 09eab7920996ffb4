#pragma once
// Strict DER reading of X.509 certificates (RFC 5280 section 4) into views
// of the parts that path validation needs. Nothing is copied: a Cert points
// into the DER it was read from, which must outlive it. Extensions this
// validator does not understand are skipped unless marked critical.

#include <cstdint>
#include <expected>
#include <optional>

#include "base/bytes.h"
#include "tls/crypto/der.h"
#include "tls/webpki/pki_error.h"

namespace zelmio::tls::webpki {

using Der = DerElement;
using DerInput = DerReader;

namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                              kNull = 0x05, kOid = 0x06, kUtcTime = 0x17, kGeneralizedTime = 0x18,
                              kSequence = 0x30, kSet = 0x31;
}

struct BasicConstraints {
  bool ca = false;
  std::optional<std::uint64_t> path_len;
};

// KeyUsage bits (RFC 5280 4.2.1.3), bit 0 first.
inline constexpr std::uint16_t kKeyCertSign = 1u << 5;

struct Cert {
  base::ByteView der;
  base::ByteView tbs;                  // the signed part, whole element
  base::ByteView signature_algorithm;  // AlgorithmIdentifier, whole element
  base::ByteView signature;            // the BIT STRING's bits
  unsigned version = 3;                // 1 (no version field) or 3
  base::ByteView serial;               // the INTEGER's contents
  base::ByteView issuer;               // Name, whole element
  base::ByteView subject;              // Name, whole element
  std::int64_t not_before = 0;         // seconds since 1970
  std::int64_t not_after = 0;
  base::ByteView spki;            // SubjectPublicKeyInfo, whole element
  base::ByteView spki_algorithm;  // its AlgorithmIdentifier, whole element
  std::optional<BasicConstraints> basic_constraints;
  std::optional<std::uint16_t> key_usage;
  std::optional<base::ByteView> eku;               // contents of the SEQUENCE OF OID
  std::optional<base::ByteView> subject_alt_name;  // contents of the GeneralNames
  std::optional<base::ByteView> name_constraints;  // NameConstraints, whole element
};

enum class VersionRule : std::uint8_t {
  // Version 3 only: every certificate a server presents.
  V3Only,
  // Version 1 also, for trust anchors added from old root certificates.
  AllowV1,
};

[[nodiscard]] std::expected<Cert, PkiError> parse_cert(base::ByteView der, VersionRule rule = VersionRule::V3Only);

// The three parts of a signed structure (a certificate or a revocation
// list): SEQUENCE { to-be-signed SEQUENCE, AlgorithmIdentifier, BIT STRING }
// filling the whole input.
struct SignedData {
  base::ByteView tbs;                  // whole element
  base::ByteView signature_algorithm;  // whole element
  base::ByteView signature;            // the bits
};
[[nodiscard]] std::expected<SignedData, PkiError> read_signed_data(base::ByteView der);

struct Extension {
  base::ByteView oid;  // contents
  bool critical = false;
  base::ByteView value;  // the OCTET STRING's contents
};

// Calls f (returning std::expected<void, PkiError>) for each Extension of
// the contents of an Extensions SEQUENCE; the first failure ends it.
template <class F>
[[nodiscard]] std::expected<void, PkiError> for_each_extension(base::ByteView contents, F&& f) {
  DerInput list(contents);
  while (!list.at_end()) {
    auto ext = list.expect(tag::kSequence);
    if (!ext) return std::unexpected(PkiError(PkiErrorKind::BadDer));
    DerInput in(ext->content);
    auto oid = in.expect(tag::kOid);
    if (!oid) return std::unexpected(PkiError(PkiErrorKind::BadDer));
    Extension e{oid->content, false, {}};
    if (auto b = in.read_tag(tag::kBoolean)) {
      if (b->content.size() != 1 || (b->content[0] != 0 && b->content[0] != 0xff)) {
        return std::unexpected(PkiError(PkiErrorKind::BadDer));
      }
      e.critical = b->content[0] == 0xff;
    }
    auto value = in.expect(tag::kOctetString);
    if (!value || !in.at_end()) return std::unexpected(PkiError(PkiErrorKind::BadDer));
    e.value = value->content;
    if (auto r = f(e); !r) return r;
  }
  return {};
}

// A UTCTime or GeneralizedTime content in the RFC 5280 forms
// (YYMMDDHHMMSSZ, YYYYMMDDHHMMSSZ) as seconds since 1970.
std::optional<std::int64_t> parse_time(std::uint8_t tag, base::ByteView content);

// A certificate serial number (RFC 5280 4.1.2.2): a DER-minimal integer of
// at most 20 octets of value (21 with the zero that keeps the top bit
// clear). InvalidSerialNumber when it is longer, BadDer when it is no DER
// integer.
[[nodiscard]] std::expected<void, PkiError> check_serial(base::ByteView content);

}  // namespace zelmio::tls::webpki
