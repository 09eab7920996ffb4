/*
 * Holds the reason for a refusal as a pair: a kind to switch on, and a variant with the fields
 * that go with it, or std::monostate when there are none. A caller passes either a bare kind or a
 * filled context; in the second case the constructor chosen by the context's type sets the
 * matching kind. Neither error class has a setter, so the pair is fixed at construction unless the
 * whole object is assigned over. The text methods read the variant to choose their form.
 */
#pragma once
// Why a certificate or a certificate revocation list was refused. Part of
// TlsError (tls/error/error.h); the verifier builds these values.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "tls/debug_text.h"
#include "tls/error/other_error.h"
#include "tls/server_name.h"

namespace zelmio::tls {

// An extended key usage purpose of a certificate.
struct KeyUsagePurpose {
  enum class Kind : std::uint8_t { ClientAuth, ServerAuth, Other };
  Kind kind = Kind::ServerAuth;
  std::vector<std::uint64_t> arcs;  // the object identifier of Other

  // Returns false as soon as the sink refuses a write; what was written before is not taken back.
  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  // Compares arcs for every kind, so two ClientAuth values with different arcs are unequal. Leave
  // arcs empty unless the kind is Other.
  bool operator==(const KeyUsagePurpose&) const = default;
};

// Algorithm identifiers are encoded identifiers as the verifier supplies them.
struct UnsupportedSignatureAlgorithmContext {
  base::Bytes signature_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
  bool operator==(const UnsupportedSignatureAlgorithmContext&) const = default;
};

// Can be held by CertificateError and by RevocationListError, as can the context above, so a
// change to the fields alters the text of both.
struct UnsupportedSignatureAlgorithmForPublicKeyContext {
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;
  bool operator==(const UnsupportedSignatureAlgorithmForPublicKeyContext&) const = default;
};

// A certificate failed verification.
class CertificateError {
 public:
  // The order is bound to the name table in certificate_error.cpp. The context constructors pair
  // each kind ending in Context with the struct of that name; the kind without that ending carries
  // no fields.
  enum class Kind : std::uint8_t {
    BadEncoding,
    Expired,
    ExpiredContext,
    NotValidYet,
    NotValidYetContext,
    Revoked,
    UnhandledCriticalExtension,
    UnknownIssuer,
    UnknownRevocationStatus,
    ExpiredRevocationList,
    ExpiredRevocationListContext,
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    NotValidForName,
    NotValidForNameContext,
    InvalidPurpose,
    InvalidPurposeContext,
    InvalidOcspResponse,
    ApplicationVerificationFailure,
    Other,
  };
  // The display text shows time minus not_after in seconds, or 0 when not_after is the later of
  // the two.
  struct ExpiredContext {
    UnixTime time;
    UnixTime not_after;
    bool operator==(const ExpiredContext&) const = default;
  };
  struct NotValidYetContext {
    UnixTime time;
    UnixTime not_before;
    bool operator==(const NotValidYetContext&) const = default;
  };
  struct ExpiredRevocationListContext {
    UnixTime time;
    UnixTime next_update;
    bool operator==(const ExpiredRevocationListContext&) const = default;
  };
  // presented may be empty; the display text then says that the certificate is not valid for any
  // names.
  struct NotValidForNameContext {
    ServerName expected;
    std::vector<std::string> presented;
    bool operator==(const NotValidForNameContext&) const = default;
  };
  struct InvalidPurposeContext {
    KeyUsagePurpose required;
    std::vector<KeyUsagePurpose> presented;
    bool operator==(const InvalidPurposeContext&) const = default;
  };
  using Detail = std::variant<std::monostate, ExpiredContext, NotValidYetContext, ExpiredRevocationListContext,
                              UnsupportedSignatureAlgorithmContext,
                              UnsupportedSignatureAlgorithmForPublicKeyContext, NotValidForNameContext,
                              InvalidPurposeContext, OtherError>;

  // A variant without fields.
  CertificateError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // Sets kind and detail together, as the constructors below do. Passing Kind::ExpiredContext
  // alone would leave the variant at std::monostate, and the message would lose its times.
  CertificateError(ExpiredContext c) : kind_(Kind::ExpiredContext), detail_(std::move(c)) {}
  CertificateError(NotValidYetContext c) : kind_(Kind::NotValidYetContext), detail_(std::move(c)) {}
  CertificateError(ExpiredRevocationListContext c)
      : kind_(Kind::ExpiredRevocationListContext), detail_(std::move(c)) {}
  CertificateError(UnsupportedSignatureAlgorithmContext c)
      : kind_(Kind::UnsupportedSignatureAlgorithmContext), detail_(std::move(c)) {}
  CertificateError(UnsupportedSignatureAlgorithmForPublicKeyContext c)
      : kind_(Kind::UnsupportedSignatureAlgorithmForPublicKeyContext), detail_(std::move(c)) {}
  CertificateError(NotValidForNameContext c) : kind_(Kind::NotValidForNameContext), detail_(std::move(c)) {}
  CertificateError(InvalidPurposeContext c) : kind_(Kind::InvalidPurposeContext), detail_(std::move(c)) {}
  // The way to attach a wrapped error; the bare Kind::Other carries none.
  CertificateError(OtherError e) : kind_(Kind::Other), detail_(std::move(e)) {}

  Kind kind() const { return kind_; }
  // Refers into this object, so the result must not outlive it. Test the held type before reading
  // it, since kind() alone does not prove that the fields are there.
  const Detail& detail() const { return detail_; }

  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  std::string display() const;
  // Kind and detail both count: a bare ExpiredContext kind differs from one that holds times.
  bool operator==(const CertificateError&) const = default;

 private:
  Kind kind_;
  Detail detail_;
};

// A certificate revocation list was unusable. It has no display text: the
// TLS error shows its debug text.
class RevocationListError {
 public:
  // Numbered apart from CertificateError::Kind although some names recur: BadSignature is 0 here
  // and 11 there. A conversion has to go by name, not by value.
  enum class Kind : std::uint8_t {
    BadSignature,
    UnsupportedSignatureAlgorithm,
    UnsupportedSignatureAlgorithmContext,
    UnsupportedSignatureAlgorithmForPublicKeyContext,
    InvalidCrlNumber,
    InvalidRevokedCertSerialNumber,
    IssuerInvalidForCrl,
    Other,
    ParseError,
    UnsupportedCrlVersion,
    UnsupportedCriticalExtension,
    UnsupportedDeltaCrl,
    UnsupportedIndirectCrl,
    UnsupportedRevocationReason,
  };
  using Detail = std::variant<std::monostate, UnsupportedSignatureAlgorithmContext,
                              UnsupportedSignatureAlgorithmForPublicKeyContext, OtherError>;

  RevocationListError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // The same context type also converts to CertificateError, so a call overloaded on both error
  // classes is ambiguous unless the class is named.
  RevocationListError(UnsupportedSignatureAlgorithmContext c)
      : kind_(Kind::UnsupportedSignatureAlgorithmContext), detail_(std::move(c)) {}
  RevocationListError(UnsupportedSignatureAlgorithmForPublicKeyContext c)
      : kind_(Kind::UnsupportedSignatureAlgorithmForPublicKeyContext), detail_(std::move(c)) {}
  RevocationListError(OtherError e) : kind_(Kind::Other), detail_(std::move(e)) {}

  Kind kind() const { return kind_; }
  const Detail& detail() const { return detail_; }
  bool fmt_debug(Fmt& f) const;
  bool operator==(const RevocationListError&) const = default;

 private:
  Kind kind_;
  Detail detail_;
};

std::string_view kind_name(CertificateError::Kind kind);
std::string_view kind_name(RevocationListError::Kind kind);

}  // namespace zelmio::tls
