#pragma once
// Every failure the TLS client reports is one TlsError value. Each value has a
// display text (one line of English, what the rest of the system shows) and a
// structural debug text in a compact and a multi-line form. The display texts
// of several variants embed debug names, so the variant names are user-visible.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "tls/debug_text.h"
#include "tls/enums.h"
#include "tls/invalid_message.h"
#include "tls/msgs/ech.h"
#include "tls/server_name.h"

namespace zelmio::tls {

struct UnixTime {
  std::uint64_t secs = 0;
  bool operator==(const UnixTime&) const = default;
};

// An error of another library or layer that offers both texts.
class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  virtual std::string display_text() const = 0;
  virtual std::string debug_text() const = 0;
};

// Wraps an ErrorObject. Copies share the object (atomic reference count), and
// two values are equal only when they share it.
class OtherError {
 public:
  explicit OtherError(std::shared_ptr<const ErrorObject> object) : object_(std::move(object)) {}
  const ErrorObject& object() const { return *object_; }
  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  bool operator==(const OtherError& other) const { return object_ == other.object_; }

 private:
  std::shared_ptr<const ErrorObject> object_;
};

enum class EchFailure : std::uint8_t { InvalidConfigList, NoCompatibleConfig, SniRequired };
enum class KeyInconsistency : std::uint8_t { KeyMismatch, Unknown };

// Not an error; its names follow the same rule.
enum class EarlyDataState : std::uint8_t { Disabled, Ready, Accepted, AcceptedFinished, Rejected };

// The peer broke the protocol.
enum class PeerMisbehaved : std::uint8_t {
  AttemptedDowngradeToTls12WhenTls13IsSupported,
  BadCertChainExtensions,
  DisallowedEncryptedExtension,
  DuplicateClientHelloExtensions,
  DuplicateEncryptedExtensions,
  DuplicateHelloRetryRequestExtensions,
  DuplicateNewSessionTicketExtensions,
  DuplicateServerHelloExtensions,
  DuplicateServerNameTypes,
  EarlyDataAttemptedInSecondClientHello,
  EarlyDataExtensionWithoutResumption,
  EarlyDataOfferedWithVariedCipherSuite,
  HandshakeHashVariedAfterRetry,
  IllegalHelloRetryRequestWithEmptyCookie,
  IllegalHelloRetryRequestWithNoChanges,
  IllegalHelloRetryRequestWithOfferedGroup,
  IllegalHelloRetryRequestWithUnofferedCipherSuite,
  IllegalHelloRetryRequestWithUnofferedNamedGroup,
  IllegalHelloRetryRequestWithUnsupportedVersion,
  IllegalHelloRetryRequestWithWrongSessionId,
  IllegalHelloRetryRequestWithInvalidEch,
  IllegalMiddleboxChangeCipherSpec,
  IllegalTlsInnerPlaintext,
  IncorrectBinder,
  InvalidCertCompression,
  InvalidMaxEarlyDataSize,
  InvalidKeyShare,
  KeyEpochWithPendingFragment,
  KeyUpdateReceivedInQuicConnection,
  MessageInterleavedWithHandshakeMessage,
  MissingBinderInPskExtension,
  MissingKeyShare,
  MissingPskModesExtension,
  MissingQuicTransportParameters,
  OfferedDuplicateCertificateCompressions,
  OfferedDuplicateKeyShares,
  OfferedEarlyDataWithOldProtocolVersion,
  OfferedEmptyApplicationProtocol,
  OfferedIncorrectCompressions,
  PskExtensionMustBeLast,
  PskExtensionWithMismatchedIdsAndBinders,
  RefusedToFollowHelloRetryRequest,
  RejectedEarlyDataInterleavedWithHandshakeMessage,
  ResumptionAttemptedWithVariedEms,
  ResumptionOfferedWithVariedCipherSuite,
  ResumptionOfferedWithVariedEms,
  ResumptionOfferedWithIncompatibleCipherSuite,
  SelectedDifferentCipherSuiteAfterRetry,
  SelectedInvalidPsk,
  SelectedTls12UsingTls13VersionExtension,
  SelectedUnofferedApplicationProtocol,
  SelectedUnofferedCertCompression,
  SelectedUnofferedCipherSuite,
  SelectedUnofferedCompression,
  SelectedUnofferedKxGroup,
  SelectedUnofferedPsk,
  SelectedUnusableCipherSuiteForVersion,
  ServerEchoedCompatibilitySessionId,
  ServerHelloMustOfferUncompressedEcPoints,
  ServerNameDifferedOnRetry,
  ServerNameMustContainOneHostName,
  SignedKxWithWrongAlgorithm,
  SignedHandshakeWithUnadvertisedSigScheme,
  TooManyEmptyFragments,
  TooManyKeyUpdateRequests,
  TooManyRenegotiationRequests,
  TooManyWarningAlertsReceived,
  TooMuchEarlyDataReceived,
  UnexpectedCleartextExtension,
  UnsolicitedCertExtension,
  UnsolicitedEncryptedExtension,
  UnsolicitedSctList,
  UnsolicitedServerHelloExtension,
  WrongGroupForKeyShare,
  UnsolicitedEchExtension,
};

std::string_view debug_name(EchFailure v);
std::string_view debug_name(KeyInconsistency v);
std::string_view debug_name(EarlyDataState v);
std::string_view debug_name(PeerMisbehaved v);

// The server and the client share no usable parameters.
class PeerIncompatible {
 public:
  enum class Kind : std::uint8_t {
    EcPointsExtensionRequired,
    ExtendedMasterSecretExtensionRequired,
    IncorrectCertificateTypeExtension,
    KeyShareExtensionRequired,
    NamedGroupsExtensionRequired,
    NoCertificateRequestSignatureSchemesInCommon,
    NoCipherSuitesInCommon,
    NoEcPointFormatsInCommon,
    NoKxGroupsInCommon,
    NoSignatureSchemesInCommon,
    NullCompressionRequired,
    ServerDoesNotSupportTls12Or13,
    ServerSentHelloRetryRequestWithUnknownExtension,
    ServerTlsVersionIsDisabledByOurConfig,
    SignatureAlgorithmsExtensionRequired,
    SupportedVersionsExtensionRequired,
    Tls12NotOffered,
    Tls12NotOfferedOrEnabled,
    Tls13RequiredForQuic,
    UncompressedEcPointsRequired,
    UnsolicitedCertificateTypeExtension,
    ServerRejectedEncryptedClientHello,  // carries the offered retry configurations
  };
  PeerIncompatible(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // The retry configurations are absent when the server offered none.
  static PeerIncompatible server_rejected_encrypted_client_hello(
      std::optional<std::vector<msgs::EchConfig>> retry_configs) {
    PeerIncompatible p(Kind::ServerRejectedEncryptedClientHello);
    if (retry_configs) {
      p.has_retry_configs_ = true;
      p.retry_configs_ = std::move(*retry_configs);
    }
    return p;
  }

  Kind kind() const { return kind_; }
  // Null when absent.
  const std::vector<msgs::EchConfig>* retry_configs() const {
    return has_retry_configs_ ? &retry_configs_ : nullptr;
  }
  bool fmt_debug(Fmt& f) const;
  bool operator==(const PeerIncompatible&) const = default;

 private:
  Kind kind_;
  bool has_retry_configs_ = false;
  std::vector<msgs::EchConfig> retry_configs_;
};

// An extended key usage purpose of a certificate.
struct KeyUsagePurpose {
  enum class Kind : std::uint8_t { ClientAuth, ServerAuth, Other };
  Kind kind = Kind::ServerAuth;
  std::vector<std::uint64_t> arcs;  // the object identifier of Other

  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  bool operator==(const KeyUsagePurpose&) const = default;
};

// Algorithm identifiers are encoded identifiers as the verifier supplies them.
struct UnsupportedSignatureAlgorithmContext {
  base::Bytes signature_algorithm_id;
  std::vector<base::Bytes> supported_algorithms;
  bool operator==(const UnsupportedSignatureAlgorithmContext&) const = default;
};

struct UnsupportedSignatureAlgorithmForPublicKeyContext {
  base::Bytes signature_algorithm_id;
  base::Bytes public_key_algorithm_id;
  bool operator==(const UnsupportedSignatureAlgorithmForPublicKeyContext&) const = default;
};

// A certificate failed verification.
class CertificateError {
 public:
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
  CertificateError(OtherError e) : kind_(Kind::Other), detail_(std::move(e)) {}

  Kind kind() const { return kind_; }
  const Detail& detail() const { return detail_; }

  bool write_display(TextSink& sink) const;
  bool fmt_debug(Fmt& f) const;
  std::string display() const;
  bool operator==(const CertificateError&) const = default;

 private:
  Kind kind_;
  Detail detail_;
};

// A certificate revocation list was unusable. It has no display text: the
// TLS error shows its debug text.
class RevocationListError {
 public:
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

class TlsError {
 public:
  enum class Kind : std::uint8_t {
    InappropriateMessage,
    InappropriateHandshakeMessage,
    InvalidEncryptedClientHello,
    InvalidMessage,
    NoCertificatesPresented,
    UnsupportedNameType,
    DecryptError,
    EncryptError,
    PeerIncompatible,
    PeerMisbehaved,
    AlertReceived,
    InvalidCertificate,
    InvalidCertRevocationList,
    General,
    FailedToGetCurrentTime,
    FailedToGetRandomBytes,
    HandshakeNotComplete,
    PeerSentOversizedRecord,
    NoApplicationProtocol,
    BadMaxFragmentSize,
    InconsistentKeys,
    Other,
  };
  struct InappropriateMessage {
    std::vector<ContentType> expect_types;
    ContentType got_type{};
    bool operator==(const InappropriateMessage&) const = default;
  };
  struct InappropriateHandshakeMessage {
    std::vector<HandshakeType> expect_types;
    HandshakeType got_type{};
    bool operator==(const InappropriateHandshakeMessage&) const = default;
  };
  using Payload = std::variant<std::monostate, InappropriateMessage, InappropriateHandshakeMessage, EchFailure,
                               tls::InvalidMessage, tls::PeerIncompatible, tls::PeerMisbehaved, AlertDescription,
                               CertificateError, RevocationListError, std::string, KeyInconsistency, OtherError>;

  // A variant without payload; naming one that carries a payload here is a
  // programming error and stops the program.
  TlsError(Kind kind);  // NOLINT: implicit on purpose

  static TlsError inappropriate_message(std::vector<ContentType> expect_types, ContentType got_type) {
    return {Kind::InappropriateMessage, InappropriateMessage{std::move(expect_types), got_type}};
  }
  static TlsError inappropriate_handshake_message(std::vector<HandshakeType> expect_types,
                                                  HandshakeType got_type) {
    return {Kind::InappropriateHandshakeMessage, InappropriateHandshakeMessage{std::move(expect_types), got_type}};
  }
  static TlsError invalid_encrypted_client_hello(EchFailure why) { return {Kind::InvalidEncryptedClientHello, why}; }
  static TlsError invalid_message(tls::InvalidMessage why) { return {Kind::InvalidMessage, why}; }
  static TlsError peer_incompatible(tls::PeerIncompatible why) { return {Kind::PeerIncompatible, std::move(why)}; }
  static TlsError peer_misbehaved(tls::PeerMisbehaved why) { return {Kind::PeerMisbehaved, why}; }
  static TlsError alert_received(AlertDescription alert) { return {Kind::AlertReceived, alert}; }
  static TlsError invalid_certificate(CertificateError why) { return {Kind::InvalidCertificate, std::move(why)}; }
  static TlsError invalid_cert_revocation_list(RevocationListError why) {
    return {Kind::InvalidCertRevocationList, std::move(why)};
  }
  static TlsError general(std::string text) { return {Kind::General, std::move(text)}; }
  static TlsError inconsistent_keys(KeyInconsistency why) { return {Kind::InconsistentKeys, why}; }
  static TlsError other(OtherError error) { return {Kind::Other, std::move(error)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The payload when it is of type T, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }

  bool write_display(TextSink& sink) const;
  bool write_debug(TextSink& sink, bool multi_line = false) const;
  bool fmt_debug(Fmt& f) const;
  std::string display() const;
  std::string debug_text(bool multi_line = false) const;
  bool operator==(const TlsError&) const = default;

 private:
  TlsError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view kind_name(TlsError::Kind kind);
std::string_view kind_name(PeerIncompatible::Kind kind);
std::string_view kind_name(CertificateError::Kind kind);
std::string_view kind_name(RevocationListError::Kind kind);

}  // namespace zelmio::tls
