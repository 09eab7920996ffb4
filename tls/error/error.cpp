/*
 * Gives the TLS client's errors their text. A TlsError pairs a kind with a payload variant: the
 * display path switches on the kind and reads the payload that belongs to it, while the debug path
 * visits the payload and takes only the name from the kind. Enums become names through the tables
 * here or the debug_name overloads for wire codes, and richer payloads write themselves. Both
 * paths write to a sink passed by the caller, or to one from collect_text when a string is wanted.
 * The display path needs kind and payload to agree.
 */
#include "tls/error/error.h"

#include <array>
#include <cstdlib>

#include "tls/error/text_support.h"

namespace zelmio::tls {

namespace {

using namespace error_text;

// The tables in this file are looked up by enum value, so their entries must keep the order of the
// enumerators.
constexpr std::array<std::string_view, 3> kEchFailures{"InvalidConfigList", "NoCompatibleConfig", "SniRequired"};
constexpr std::array<std::string_view, 2> kKeyInconsistencies{"KeyMismatch", "Unknown"};
constexpr std::array<std::string_view, 5> kEarlyDataStates{"Disabled", "Ready", "Accepted", "AcceptedFinished",
                                                           "Rejected"};

// Not alphabetical throughout, and not to be sorted: UnsolicitedEchExtension follows
// WrongGroupForKeyShare, and the position decides which enumerator a name belongs to. One entry
// too many fails to compile, but one too few leaves an empty last name without any message.
constexpr std::array<std::string_view, 76> kPeerMisbehaved{
    "AttemptedDowngradeToTls12WhenTls13IsSupported",
    "BadCertChainExtensions",
    "DisallowedEncryptedExtension",
    "DuplicateClientHelloExtensions",
    "DuplicateEncryptedExtensions",
    "DuplicateHelloRetryRequestExtensions",
    "DuplicateNewSessionTicketExtensions",
    "DuplicateServerHelloExtensions",
    "DuplicateServerNameTypes",
    "EarlyDataAttemptedInSecondClientHello",
    "EarlyDataExtensionWithoutResumption",
    "EarlyDataOfferedWithVariedCipherSuite",
    "HandshakeHashVariedAfterRetry",
    "IllegalHelloRetryRequestWithEmptyCookie",
    "IllegalHelloRetryRequestWithNoChanges",
    "IllegalHelloRetryRequestWithOfferedGroup",
    "IllegalHelloRetryRequestWithUnofferedCipherSuite",
    "IllegalHelloRetryRequestWithUnofferedNamedGroup",
    "IllegalHelloRetryRequestWithUnsupportedVersion",
    "IllegalHelloRetryRequestWithWrongSessionId",
    "IllegalHelloRetryRequestWithInvalidEch",
    "IllegalMiddleboxChangeCipherSpec",
    "IllegalTlsInnerPlaintext",
    "IncorrectBinder",
    "InvalidCertCompression",
    "InvalidMaxEarlyDataSize",
    "InvalidKeyShare",
    "KeyEpochWithPendingFragment",
    "KeyUpdateReceivedInQuicConnection",
    "MessageInterleavedWithHandshakeMessage",
    "MissingBinderInPskExtension",
    "MissingKeyShare",
    "MissingPskModesExtension",
    "MissingQuicTransportParameters",
    "OfferedDuplicateCertificateCompressions",
    "OfferedDuplicateKeyShares",
    "OfferedEarlyDataWithOldProtocolVersion",
    "OfferedEmptyApplicationProtocol",
    "OfferedIncorrectCompressions",
    "PskExtensionMustBeLast",
    "PskExtensionWithMismatchedIdsAndBinders",
    "RefusedToFollowHelloRetryRequest",
    "RejectedEarlyDataInterleavedWithHandshakeMessage",
    "ResumptionAttemptedWithVariedEms",
    "ResumptionOfferedWithVariedCipherSuite",
    "ResumptionOfferedWithVariedEms",
    "ResumptionOfferedWithIncompatibleCipherSuite",
    "SelectedDifferentCipherSuiteAfterRetry",
    "SelectedInvalidPsk",
    "SelectedTls12UsingTls13VersionExtension",
    "SelectedUnofferedApplicationProtocol",
    "SelectedUnofferedCertCompression",
    "SelectedUnofferedCipherSuite",
    "SelectedUnofferedCompression",
    "SelectedUnofferedKxGroup",
    "SelectedUnofferedPsk",
    "SelectedUnusableCipherSuiteForVersion",
    "ServerEchoedCompatibilitySessionId",
    "ServerHelloMustOfferUncompressedEcPoints",
    "ServerNameDifferedOnRetry",
    "ServerNameMustContainOneHostName",
    "SignedKxWithWrongAlgorithm",
    "SignedHandshakeWithUnadvertisedSigScheme",
    "TooManyEmptyFragments",
    "TooManyKeyUpdateRequests",
    "TooManyRenegotiationRequests",
    "TooManyWarningAlertsReceived",
    "TooMuchEarlyDataReceived",
    "UnexpectedCleartextExtension",
    "UnsolicitedCertExtension",
    "UnsolicitedEncryptedExtension",
    "UnsolicitedSctList",
    "UnsolicitedServerHelloExtension",
    "WrongGroupForKeyShare",
    "UnsolicitedEchExtension",
    "ServerHelloWithWrongSessionId",
};

// The last entry, ServerRejectedEncryptedClientHello, is the one kind with data to show;
// PeerIncompatible::fmt_debug treats it apart.
constexpr std::array<std::string_view, 22> kPeerIncompatible{
    "EcPointsExtensionRequired",
    "ExtendedMasterSecretExtensionRequired",
    "IncorrectCertificateTypeExtension",
    "KeyShareExtensionRequired",
    "NamedGroupsExtensionRequired",
    "NoCertificateRequestSignatureSchemesInCommon",
    "NoCipherSuitesInCommon",
    "NoEcPointFormatsInCommon",
    "NoKxGroupsInCommon",
    "NoSignatureSchemesInCommon",
    "NullCompressionRequired",
    "ServerDoesNotSupportTls12Or13",
    "ServerSentHelloRetryRequestWithUnknownExtension",
    "ServerTlsVersionIsDisabledByOurConfig",
    "SignatureAlgorithmsExtensionRequired",
    "SupportedVersionsExtensionRequired",
    "Tls12NotOffered",
    "Tls12NotOfferedOrEnabled",
    "Tls13RequiredForQuic",
    "UncompressedEcPointsRequired",
    "UnsolicitedCertificateTypeExtension",
    "ServerRejectedEncryptedClientHello",
};

// For a kind without payload the name is the whole debug text; for the others it stands in front
// of the payload.
constexpr std::array<std::string_view, 22> kTlsErrors{
    "InappropriateMessage",
    "InappropriateHandshakeMessage",
    "InvalidEncryptedClientHello",
    "InvalidMessage",
    "NoCertificatesPresented",
    "UnsupportedNameType",
    "DecryptError",
    "EncryptError",
    "PeerIncompatible",
    "PeerMisbehaved",
    "AlertReceived",
    "InvalidCertificate",
    "InvalidCertRevocationList",
    "General",
    "FailedToGetCurrentTime",
    "FailedToGetRandomBytes",
    "HandshakeNotComplete",
    "PeerSentOversizedRecord",
    "NoApplicationProtocol",
    "BadMaxFragmentSize",
    "InconsistentKeys",
    "Other",
};

// Shows the config in its encoded form as one hex string, not field by field. The encoding is
// finished before the tuple is started, because the callback reads the buffer by reference.
bool debug_ech_config(Fmt& f, const msgs::EchConfig& config) {
  base::Bytes encoded;
  msgs::ech_config_encode(config, encoded);
  return debug_tuple(f, "EchConfig", [&](Fmt& i) { return i.write(base::hex_encode(encoded)); });
}

// The element type selects the debug_name overload at compile time, so an enum without one does
// not compile here. The names are written without quotes.
template <class E>
bool debug_enum_list(Fmt& f, const std::vector<E>& items) {
  return debug_list(f, items.size(), [&](Fmt& i, std::size_t n) { return i.write(debug_name(items[n])); });
}

// Every element's debug name, joined by " or ".
template <class E>
bool write_expected(TextSink& sink, const std::vector<E>& expect) {
  // Two types give "Handshake or ApplicationData". A single type gets no joiner, and an empty list
  // writes nothing and returns true.
  for (std::size_t i = 0; i < expect.size(); ++i) {
    if (i > 0 && !sink.write(" or ")) return false;
    if (!sink.write(debug_name(expect[i]))) return false;
  }
  return true;
}

}  // namespace

// These overloads return views of table entries, while those for the wire enums return
// std::string, since an unnamed code needs its text built.
std::string_view debug_name(EchFailure v) { return name_at(kEchFailures, v); }
std::string_view debug_name(KeyInconsistency v) { return name_at(kKeyInconsistencies, v); }
std::string_view debug_name(EarlyDataState v) { return name_at(kEarlyDataStates, v); }
std::string_view debug_name(PeerMisbehaved v) { return name_at(kPeerMisbehaved, v); }

std::string_view kind_name(TlsError::Kind kind) { return name_at(kTlsErrors, kind); }
std::string_view kind_name(PeerIncompatible::Kind kind) { return name_at(kPeerIncompatible, kind); }

// object_ is used without a test, so it has to refer to an error object by now. That object
// supplies the whole text; a lead-in such as "other error: " is the caller's part.
bool OtherError::write_display(TextSink& sink) const { return sink.write(object_->display_text()); }

// Inside a TlsError of kind Other this tuple nests in the outer one, so the debug text shows both
// names, Other and OtherError.
bool OtherError::fmt_debug(Fmt& f) const {
  return debug_tuple(f, "OtherError", [&](Fmt& i) { return i.write(object_->debug_text()); });
}

bool PeerIncompatible::fmt_debug(Fmt& f) const {
  // Every other kind is complete with its name, so the retry configs are looked at for this one
  // alone.
  if (kind_ != Kind::ServerRejectedEncryptedClientHello) return f.write(kind_name(kind_));
  return debug_tuple(f, kind_name(kind_), [&](Fmt& i) {
    // The flag tells absent from empty: unset gives None, while set with no configs gives Some
    // around an empty list. Testing only whether retry_configs_ is empty would merge the two.
    if (!has_retry_configs_) return i.write("None");
    return debug_tuple(i, "Some", [&](Fmt& s) {
      const auto& configs = retry_configs_;
      return debug_list(s, configs.size(), [&](Fmt& e, std::size_t n) { return debug_ech_config(e, configs[n]); });
    });
  });
}

// Accepts only the kinds that have no payload. write_display reads payloads with std::get, which
// would throw std::bad_variant_access if, say, Kind::General came without its string. A new kind
// without payload must be added to this list, or building it ends the program.
TlsError::TlsError(Kind kind) : kind_(kind) {
  switch (kind) {
    case Kind::NoCertificatesPresented:
    case Kind::UnsupportedNameType:
    case Kind::DecryptError:
    case Kind::EncryptError:
    case Kind::FailedToGetCurrentTime:
    case Kind::FailedToGetRandomBytes:
    case Kind::HandshakeNotComplete:
    case Kind::PeerSentOversizedRecord:
    case Kind::NoApplicationProtocol:
    case Kind::BadMaxFragmentSize:
      return;
    default:
      // Unlike assert, std::abort also acts in builds that define NDEBUG.
      std::abort();
  }
}

// Each case reads the payload type that belongs to its kind, so a mismatched pair raises an
// exception and does not print a wrong text. The && chains leave off at the first write that
// returns false, and that false is the result.
bool TlsError::write_display(TextSink& sink) const {
  switch (kind_) {
    case Kind::InappropriateMessage: {
      // An Alert that arrives while Handshake is due reads "received unexpected message: got Alert
      // when expecting Handshake".
      const auto& m = std::get<InappropriateMessage>(payload_);
      return sink.write("received unexpected message: got ") && sink.write(debug_name(m.got_type)) &&
             sink.write(" when expecting ") && write_expected(sink, m.expect_types);
    }
    case Kind::InappropriateHandshakeMessage: {
      const auto& m = std::get<InappropriateHandshakeMessage>(payload_);
      return sink.write("received unexpected handshake message: got ") && sink.write(debug_name(m.got_type)) &&
             sink.write(" when expecting ") && write_expected(sink, m.expect_types);
    }
    case Kind::InvalidEncryptedClientHello:
      return sink.write("encrypted client hello failure: ") && sink.write(debug_name(std::get<EchFailure>(payload_)));
    case Kind::InvalidMessage:
      // The sentence ends in the payload's debug form, as it does for PeerIncompatible and
      // RevocationListError below. A change to those debug texts therefore changes the display
      // text too.
      return sink.write("received corrupt message of type ") &&
             write_debug_of(sink, std::get<tls::InvalidMessage>(payload_));
    case Kind::NoCertificatesPresented: return sink.write("peer sent no certificates");
    case Kind::UnsupportedNameType: return sink.write("presented server name type wasn't supported");
    case Kind::DecryptError: return sink.write("cannot decrypt peer's message");
    case Kind::EncryptError: return sink.write("cannot encrypt message");
    case Kind::PeerIncompatible:
      return sink.write("peer is incompatible: ") && write_debug_of(sink, std::get<tls::PeerIncompatible>(payload_));
    case Kind::PeerMisbehaved:
      return sink.write("peer misbehaved: ") && sink.write(debug_name(std::get<tls::PeerMisbehaved>(payload_)));
    case Kind::AlertReceived:
      // Code 40 reads as HandshakeFailure. A code without a name is still shown, by its hex value.
      return sink.write("received fatal alert: ") && sink.write(debug_name(std::get<AlertDescription>(payload_)));
    case Kind::InvalidCertificate:
      // CertificateError adds a sentence of its own, so the lead-ins chain, as in "invalid peer
      // certificate: certificate expired: verification time 1000 (UNIX)" and so on.
      return sink.write("invalid peer certificate: ") && std::get<CertificateError>(payload_).write_display(sink);
    case Kind::InvalidCertRevocationList:
      return sink.write("invalid certificate revocation list: ") &&
             write_debug_of(sink, std::get<RevocationListError>(payload_));
    // The string is written as it stands; the debug form passes the same string through
    // debug_quoted.
    case Kind::General: return sink.write("unexpected error: ") && sink.write(std::get<std::string>(payload_));
    case Kind::FailedToGetCurrentTime: return sink.write("failed to get current time");
    case Kind::FailedToGetRandomBytes: return sink.write("failed to get random bytes");
    case Kind::HandshakeNotComplete: return sink.write("handshake not complete");
    case Kind::PeerSentOversizedRecord: return sink.write("peer sent excess record size");
    case Kind::NoApplicationProtocol: return sink.write("peer doesn't support any known protocol");
    case Kind::BadMaxFragmentSize: return sink.write("the supplied max_fragment_size was too small or large");
    case Kind::InconsistentKeys:
      return sink.write("keys may not be consistent: ") && sink.write(debug_name(std::get<KeyInconsistency>(payload_)));
    case Kind::Other:
      return sink.write("other error: ") && std::get<OtherError>(payload_).write_display(sink);
  }
  // Every enumerator returns above, so this is reached only when kind_ holds a value outside them.
  // Without it the function could run off its end.
  return false;
}

// Chooses the form by payload type at compile time. A plain if would not do in place of if
// constexpr, because the branches that do not fit a type would fail to compile for it, such as a
// fmt_debug call on std::string.
bool TlsError::fmt_debug(Fmt& f) const {
  auto name = kind_name(kind_);
  return std::visit(
      [&](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return f.write(name);
        } else if constexpr (std::is_same_v<P, InappropriateMessage> ||
                             std::is_same_v<P, InappropriateHandshakeMessage>) {
          return debug_struct(f, name, {{"expect_types", [&](Fmt& i) { return debug_enum_list(i, p.expect_types); }},
                                        {"got_type", [&](Fmt& i) { return i.write(debug_name(p.got_type)); }}});
        } else if constexpr (std::is_same_v<P, std::string>) {
          return debug_tuple(f, name, [&](Fmt& i) { return debug_quoted(i, p); });
        } else if constexpr (std::is_enum_v<P>) {
          // Covers EchFailure, KeyInconsistency, PeerMisbehaved and AlertDescription. The first
          // three find their names in the tables above, and AlertDescription uses the overload
          // from tls/enums.h.
          return debug_tuple(f, name, [&](Fmt& i) { return i.write(debug_name(p)); });
        } else {
          // What is left must have a fmt_debug member, so a new payload type with neither that nor
          // a branch above is stopped at compile time. The texts nest: an InvalidCertificate tuple
          // holds the debug text of its CertificateError.
          return debug_tuple(f, name, [&](Fmt& i) { return p.fmt_debug(i); });
        }
      },
      payload_);
}

// Wraps the sink in a Fmt that lives for this call only; the layout flag is given once here and
// not passed to fmt_debug.
bool TlsError::write_debug(TextSink& sink, bool multi_line) const {
  Fmt f(sink, multi_line);
  return fmt_debug(f);
}

// A false result from write_display is dropped, since the lambda returns nothing; the caller gets
// a string without any sign of a failed write.
std::string TlsError::display() const {
  return collect_text([&](TextSink& sink) { write_display(sink); });
}

// Goes through write_debug, so the string and a direct write to a sink have the same text for the
// same multi_line value.
std::string TlsError::debug_text(bool multi_line) const {
  return collect_text([&](TextSink& sink) { write_debug(sink, multi_line); });
}

}  // namespace zelmio::tls
