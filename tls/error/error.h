/*
 * Models the failures of a TLS client as values: a kind tag paired with a payload whose type
 * depends on the kind. Callers build a value through the static factories of TlsError, or straight
 * from a kind when there is nothing to carry. Readers branch on kind(), then fetch the details
 * with get<T>(). The writers push text piece by piece into a sink and report through a bool
 * whether the sink took it all. The factories keep tag and payload in step, so new code should go
 * through them rather than pair the two by hand.
 */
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
#include "tls/error/certificate_error.h"
#include "tls/error/other_error.h"
#include "tls/invalid_message.h"
#include "tls/msgs/ech.h"
#include "tls/server_name.h"

namespace zelmio::tls {

// These enumerator names reach the user: SniRequired is shown as "encrypted client hello failure:
// SniRequired". Renaming one changes the visible text as well as the code.
enum class EchFailure : std::uint8_t { InvalidConfigList, NoCompatibleConfig, SniRequired };
enum class KeyInconsistency : std::uint8_t { KeyMismatch, Unknown };

// Not an error; its names follow the same rule.
enum class EarlyDataState : std::uint8_t { Disabled, Ready, Accepted, AcceptedFinished, Rejected };

// The peer broke the protocol.
enum class PeerMisbehaved : std::uint8_t {
  // Values count up from zero in declaration order, and error_test.cpp pins several of them, such
  // as InvalidKeyShare at 26. A name inserted higher up shifts those after it, so append new ones
  // at the end.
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
  // A TLS 1.3 ServerHello must echo our legacy session id (RFC 8446 4.1.3).
  ServerHelloWithWrongSessionId,
};

// The returned name is embedded in both display and debug texts, for example "peer misbehaved:
// InvalidKeyShare", so it has to match the enumerator's spelling.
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
  // Leaves the retry configurations absent, even for ServerRejectedEncryptedClientHello. Use the
  // factory below when there is a list to keep. Being implicit, it lets a bare Kind be passed to
  // TlsError::peer_incompatible.
  PeerIncompatible(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // The retry configurations are absent when the server offered none.
  static PeerIncompatible server_rejected_encrypted_client_hello(
      std::optional<std::vector<msgs::EchConfig>> retry_configs) {
    // Starts from the absent state, so a nullopt argument needs no further work. A present but
    // empty list still sets the flag and stays distinct from nullopt.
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
    // An offered empty list gives a non-null pointer to an empty vector, so test the pointer
    // before the size. The pointer refers into this object and must not outlive it.
    return has_retry_configs_ ? &retry_configs_ : nullptr;
  }
  bool fmt_debug(Fmt& f) const;
  // Compares the kind, the presence flag and the list. A rejection without configurations
  // therefore differs from one that offered an empty list.
  bool operator==(const PeerIncompatible&) const = default;

 private:
  Kind kind_;
  // Tells "none offered" from "offered an empty list", which the vector alone cannot do. It is set
  // together with retry_configs_ in the factory.
  bool has_retry_configs_ = false;
  std::vector<msgs::EchConfig> retry_configs_;
};

// A tag plus a variant holding what belongs to that tag. Nothing changes either member on its own
// after construction, so the pairing made by a factory lasts until the whole value is assigned
// over or moved from.
class TlsError {
 public:
  // The numbering follows declaration order and the test fixes Other at 21. Adding a kind also
  // calls for a name in kind_name, a display text and, if it carries data, a factory and an
  // alternative in Payload.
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
  // The display text joins the expected types with " or " in list order. An empty list is accepted
  // and simply leaves nothing after "when expecting".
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

  // Takes the list by value and moves it on, so a caller passing a temporary pays for no copy. The
  // braces reach the private two-argument constructor, which wraps the struct in a Payload.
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
  // The text appears as given after "unexpected error: " in the display form, but quoted and
  // escaped in the debug form.
  static TlsError general(std::string text) { return {Kind::General, std::move(text)}; }
  static TlsError inconsistent_keys(KeyInconsistency why) { return {Kind::InconsistentKeys, why}; }
  // Copies of the resulting error share the one wrapped object, whereas the other payloads are
  // copied by value.
  static TlsError other(OtherError error) { return {Kind::Other, std::move(error)}; }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The payload when it is of type T, else null.
  template <class T>
  const T* get() const {
    // Looks up by type, which works because each type occurs just once in Payload. Adding a second
    // alternative of the same type would stop this from compiling. The pointer stays valid only
    // while this error lives and its payload is not replaced.
    return std::get_if<T>(&payload_);
  }

  // Returns false as soon as the sink refuses a piece and makes no further write. Pieces accepted
  // before that remain in the sink, so a false result can leave partial text behind.
  bool write_display(TextSink& sink) const;
  bool write_debug(TextSink& sink, bool multi_line = false) const;
  bool fmt_debug(Fmt& f) const;
  std::string display() const;
  std::string debug_text(bool multi_line = false) const;
  // Needs equal kinds and equal payloads. For a wrapped error, matching texts are not enough: two
  // separate objects that print alike compare unequal.
  bool operator==(const TlsError&) const = default;

 private:
  // Does not check that the payload suits the kind, which is why it is private. The argument's
  // type picks the variant alternative, so each factory must name the kind that belongs to that
  // type.
  TlsError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

std::string_view kind_name(TlsError::Kind kind);
std::string_view kind_name(PeerIncompatible::Kind kind);

}  // namespace zelmio::tls
