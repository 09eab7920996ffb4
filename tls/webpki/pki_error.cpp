/*
 * Turns path validation failures into the values the TLS client reports. Certificate failures go
 * through one switch, which hands several revocation list failures to a second switch that can
 * also be called directly. Kinds without a case in the switch used are wrapped in an error object
 * that shows the kind's name, taken from a table indexed by the enum. Purpose identifiers are
 * decoded into arcs for the error about a missing purpose.
 */
#include "tls/webpki/pki_error.h"

#include <algorithm>
#include <array>
#include <memory>

namespace zelmio::tls::webpki {

namespace {

// Indexed by the numeric value of PkiErrorKind, so the order must match the enum exactly: BadDer
// is 0 and UnsupportedRevocationReason is 43. A kind inserted in the enum alone would shift the
// names of all kinds after it.
constexpr std::array<std::string_view, 44> kNames = {
    "BadDer",
    "BadDerTime",
    "TrailingData",
    "InvalidCertValidity",
    "CertExpired",
    "CertNotValidYet",
    "UnknownIssuer",
    "InvalidSignatureForPublicKey",
    "RequiredEkuNotFound",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmForPublicKey",
    "CaUsedAsEndEntity",
    "EndEntityUsedAsCa",
    "EmptyEkuExtension",
    "ExtensionValueInvalid",
    "InvalidNetworkMaskConstraint",
    "InvalidSerialNumber",
    "IssuerNotCertSigner",
    "MalformedDnsIdentifier",
    "MalformedExtensions",
    "MalformedNameConstraint",
    "MaximumSignatureChecksExceeded",
    "MaximumPathBuildCallsExceeded",
    "MaximumNameConstraintComparisonsExceeded",
    "MaybeTooManyIntermediates",
    "NameConstraintViolation",
    "PathLenConstraintViolated",
    "SignatureAlgorithmMismatch",
    "UnsupportedCertVersion",
    "UnsupportedCriticalExtension",
    "UnsupportedNameType",
    "CertRevoked",
    "UnknownRevocationStatus",
    "CrlExpired",
    "CrlBadSignature",
    "CrlUnsupportedSignatureAlgorithm",
    "CrlUnsupportedSignatureAlgorithmForPublicKey",
    "IssuerNotCrlSigner",
    "InvalidCrlNumber",
    "InvalidRevokedCertSerialNumber",
    "UnsupportedCrlVersion",
    "UnsupportedDeltaCrl",
    "UnsupportedIndirectCrl",
    "UnsupportedRevocationReason",
};

// A path-validation failure without a TLS variant of its own, shown by name.
class PathFailure final : public ErrorObject {
 public:
  explicit PathFailure(PkiErrorKind kind) : kind_(kind) {}
  std::string display_text() const override { return std::string(pki_error_name(kind_)); }
  std::string debug_text() const override { return std::string(pki_error_name(kind_)); }

 private:
  PkiErrorKind kind_;
};

TlsError cert(CertificateError e) { return TlsError::invalid_certificate(std::move(e)); }

}  // namespace

std::string_view pki_error_name(PkiErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value past the end of the table gets a fixed text instead of an out-of-range read.
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// Takes the content bytes of an identifier, without tag and length. The two known purposes are
// matched whole, and others are split into arcs.
KeyUsagePurpose key_usage_purpose(base::ByteView oid) {
  auto equals = [&](base::ByteView want) { return std::ranges::equal(oid, want); };
  if (equals(kServerAuthOid)) return {KeyUsagePurpose::Kind::ServerAuth, {}};
  if (equals(kClientAuthOid)) return {KeyUsagePurpose::Kind::ClientAuth, {}};
  KeyUsagePurpose out{KeyUsagePurpose::Kind::Other, {}};
  std::uint64_t value = 0;
  bool first = true;
  for (std::uint8_t b : oid) {
    // Stops before a shift by 7 would push bits out of the 64-bit value. The arcs finished so far
    // are kept and the oversized one is dropped.
    if (value > (~std::uint64_t{0} >> 7)) break;
    // Each byte adds seven bits, high bits first: 86 f7 0d gives 6, then 887, then 113549.
    value = (value << 7) | (b & 0x7f);
    // A set high bit means the arc goes on in the next byte. If the input ends here, the
    // unfinished arc is never added.
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier packs two arcs (X.690 8.19.4).
      std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out.arcs.push_back(top);
      // The byte 2b is 43, which gives arcs 1 and 3; 55 is 85, which gives 2 and 5. Values from 80
      // up belong to top arc 2, whose second arc may exceed 39.
      out.arcs.push_back(value - 40 * top);
      first = false;
    } else {
      out.arcs.push_back(value);
    }
    value = 0;
  }
  return out;
}

// Picks the closest TLS variant and carries over the details it has room for.
TlsError to_tls_error(const PkiError& e) {
  using K = PkiErrorKind;
  using CK = CertificateError::Kind;
  switch (e.kind) {
    case K::BadDer:
    case K::BadDerTime:
    case K::TrailingData: return cert(CK::BadEncoding);
    // This failure is raised without times, so it becomes the plain expired kind and not the one
    // with context.
    case K::InvalidCertValidity: return cert(CK::Expired);
    case K::CertExpired: return cert(CertificateError::ExpiredContext{UnixTime{e.time}, UnixTime{e.bound}});
    case K::CertNotValidYet: return cert(CertificateError::NotValidYetContext{UnixTime{e.time}, UnixTime{e.bound}});
    case K::UnknownIssuer: return cert(CK::UnknownIssuer);
    case K::InvalidSignatureForPublicKey: return cert(CK::BadSignature);
    case K::RequiredEkuNotFound: {
      // The required purpose is server authentication, the one the path check looks for; the
      // purposes the certificate listed follow in their order.
      CertificateError::InvalidPurposeContext c{key_usage_purpose(kServerAuthOid), {}};
      for (const auto& oid : e.presented_purposes) c.presented.push_back(key_usage_purpose(oid));
      return cert(std::move(c));
    }
    case K::UnsupportedSignatureAlgorithm:
      // An empty identifier means the details were not filled in, so the plain kind is reported
      // instead of a context with blank fields.
      if (e.signature_algorithm_id.empty()) return cert(CK::UnsupportedSignatureAlgorithm);
      return cert(UnsupportedSignatureAlgorithmContext{e.signature_algorithm_id, e.supported_algorithms});
    case K::UnsupportedSignatureAlgorithmForPublicKey:
      if (e.signature_algorithm_id.empty()) return cert(CK::UnsupportedSignatureAlgorithm);
      return cert(UnsupportedSignatureAlgorithmForPublicKeyContext{e.signature_algorithm_id, e.public_key_algorithm_id});
    case K::CertRevoked: return cert(CK::Revoked);
    case K::UnknownRevocationStatus: return cert(CK::UnknownRevocationStatus);
    case K::CrlExpired:
      // A list that is out of date is reported as a certificate error with both times, unlike the
      // list failures below.
      return cert(CertificateError::ExpiredRevocationListContext{UnixTime{e.time}, UnixTime{e.bound}});
    case K::CrlBadSignature:
    case K::CrlUnsupportedSignatureAlgorithm:
    case K::CrlUnsupportedSignatureAlgorithmForPublicKey:
    // These concern the revocation list and not the certificate, so they are reported under the
    // list error, with the detail chosen by the other switch.
    case K::IssuerNotCrlSigner: return TlsError::invalid_cert_revocation_list(to_revocation_list_error(e));
    default: break;
  }
  // Reached for example by name constraint violations, path length violations and exhausted
  // budgets, which stay recognisable by name only.
  return cert(OtherError(std::make_shared<const PathFailure>(e.kind)));
}

// Used both for lists that cannot be read and for list failures met during path validation.
RevocationListError to_revocation_list_error(const PkiError& e) {
  using K = PkiErrorKind;
  using RK = RevocationListError::Kind;
  switch (e.kind) {
    case K::BadDer:
    case K::BadDerTime:
    // The same decoding kinds become BadEncoding when a certificate is at fault, so the caller
    // must choose the function that fits what was being parsed.
    case K::TrailingData: return RK::ParseError;
    case K::CrlBadSignature: return RK::BadSignature;
    case K::CrlUnsupportedSignatureAlgorithm:
      if (e.signature_algorithm_id.empty()) return RK::UnsupportedSignatureAlgorithm;
      return UnsupportedSignatureAlgorithmContext{e.signature_algorithm_id, e.supported_algorithms};
    case K::CrlUnsupportedSignatureAlgorithmForPublicKey:
      if (e.signature_algorithm_id.empty()) return RK::UnsupportedSignatureAlgorithm;
      return UnsupportedSignatureAlgorithmForPublicKeyContext{e.signature_algorithm_id, e.public_key_algorithm_id};
    case K::IssuerNotCrlSigner: return RK::IssuerInvalidForCrl;
    case K::InvalidCrlNumber: return RK::InvalidCrlNumber;
    case K::InvalidRevokedCertSerialNumber: return RK::InvalidRevokedCertSerialNumber;
    // This kind has a variant of its own here, while for a certificate it ends up as a named
    // failure.
    case K::UnsupportedCriticalExtension: return RK::UnsupportedCriticalExtension;
    case K::UnsupportedCrlVersion: return RK::UnsupportedCrlVersion;
    case K::UnsupportedDeltaCrl: return RK::UnsupportedDeltaCrl;
    case K::UnsupportedIndirectCrl: return RK::UnsupportedIndirectCrl;
    case K::UnsupportedRevocationReason: return RK::UnsupportedRevocationReason;
    default: break;
  }
  // Certificate kinds passed here by a caller also end up in this fallback, as does CrlExpired,
  // which has no case above.
  return OtherError(std::make_shared<const PathFailure>(e.kind));
}

}  // namespace zelmio::tls::webpki
