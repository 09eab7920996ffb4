#pragma once
// The failures of our certificate path validation, with the details some of
// them carry, and their translation into the TLS client's TlsError values.
// Everything that the TLS vocabulary has no own variant for becomes
// CertificateError::Other carrying the failure's name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tls/error/error.h"

namespace zelmio::tls::webpki {

enum class PkiErrorKind : std::uint8_t {
  BadDer,
  BadDerTime,
  TrailingData,
  InvalidCertValidity,
  CertExpired,
  CertNotValidYet,
  UnknownIssuer,
  InvalidSignatureForPublicKey,
  RequiredEkuNotFound,
  UnsupportedSignatureAlgorithm,
  UnsupportedSignatureAlgorithmForPublicKey,
  CaUsedAsEndEntity,
  EndEntityUsedAsCa,
  EmptyEkuExtension,
  ExtensionValueInvalid,
  InvalidNetworkMaskConstraint,
  InvalidSerialNumber,
  IssuerNotCertSigner,
  MalformedDnsIdentifier,
  MalformedExtensions,
  MalformedNameConstraint,
  MaximumSignatureChecksExceeded,
  MaximumPathBuildCallsExceeded,
  MaximumNameConstraintComparisonsExceeded,
  MaybeTooManyIntermediates,
  NameConstraintViolation,
  PathLenConstraintViolated,
  SignatureAlgorithmMismatch,
  UnsupportedCertVersion,
  UnsupportedCriticalExtension,
  UnsupportedNameType,
  // Revocation.
  CertRevoked,
  UnknownRevocationStatus,
  CrlExpired,
  CrlBadSignature,
  CrlUnsupportedSignatureAlgorithm,
  CrlUnsupportedSignatureAlgorithmForPublicKey,
  IssuerNotCrlSigner,
  InvalidCrlNumber,
  InvalidRevokedCertSerialNumber,
  UnsupportedCrlVersion,
  UnsupportedDeltaCrl,
  UnsupportedIndirectCrl,
  UnsupportedRevocationReason,
};

std::string_view pki_error_name(PkiErrorKind kind);

struct PkiError {
  PkiErrorKind kind = PkiErrorKind::BadDer;
  // CertExpired: time and not_after; CertNotValidYet: time and not_before;
  // CrlExpired: time and next_update.
  std::uint64_t time = 0;
  std::uint64_t bound = 0;
  // UnsupportedSignatureAlgorithm(ForPublicKey): the identifiers involved.
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
  // RequiredEkuNotFound: the purposes the certificate lists (OID contents).
  std::vector<base::Bytes> presented_purposes;

  PkiError(PkiErrorKind k) : kind(k) {}  // NOLINT: implicit on purpose
  bool operator==(const PkiError&) const = default;

  // Budget exhaustion ends the whole search, whatever other path might work.
  bool fatal() const {
    return kind == PkiErrorKind::MaximumSignatureChecksExceeded ||
           kind == PkiErrorKind::MaximumPathBuildCallsExceeded ||
           kind == PkiErrorKind::MaximumNameConstraintComparisonsExceeded;
  }
};

// The TlsError the handshake reports for a failure.
TlsError to_tls_error(const PkiError& error);
// Why a revocation list could not be read (building a verifier).
RevocationListError to_revocation_list_error(const PkiError& error);

// id-kp-serverAuth (1.3.6.1.5.5.7.3.1) and id-kp-clientAuth, OID contents.
inline constexpr std::uint8_t kServerAuthOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
inline constexpr std::uint8_t kClientAuthOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};

// A purpose object identifier as the TLS error names it; an identifier that
// does not decode as X.690 arcs keeps the arcs read so far.
KeyUsagePurpose key_usage_purpose(base::ByteView oid);

}  // namespace zelmio::tls::webpki
