/*
 * Pins down the texts and value semantics of the TLS errors. Most text tests are tables that pair
 * a constructed error with the exact string expected, so a change of wording, punctuation or
 * spacing fails here. A sink that refuses writes checks that the writers stop at once and report
 * it. The remaining tests fix enumerator numbers, show what copies share and what they own, and
 * confirm that a kind needing a payload cannot be built without one.
 */
#include "tls/error/error.h"

#include <gtest/gtest.h>

namespace zelmio::tls {
namespace {

using CE = CertificateError;

// Gives different display and debug texts, so a case shows which of the two was used: "other
// error: disk on fire" against "Other(OtherError(Fire { disk: 1 }))".
class WrappedError final : public ErrorObject {
 public:
  std::string display_text() const override { return "disk on fire"; }
  std::string debug_text() const override { return "Fire { disk: 1 }"; }
};

// Dereferences the parse result without checking it, so pass only names that parse as valid DNS
// names.
ServerName dns(std::string_view name) { return ServerName{*DnsName::parse(name)}; }

// Has at least one row for each TlsError kind; a new kind needs a row here, as nothing else in the
// table would notice its absence.
TEST(TlsErrorText, DisplayTextOfEveryVariant) {
  auto wrapped = OtherError(std::make_shared<WrappedError>());
  struct Case {
    TlsError error;
    std::string_view want;
  };
  // Values without a name fall back to the type name with the number in hex: HandshakeType{99}
  // gives 0x63 (6 * 16 + 3) and AlertDescription{200} gives 0xc8 (12 * 16 + 8). Text payloads
  // inside a debug name are quoted, as in MissingData("u16"), while the text of General is not.
  const Case cases[] = {
      {TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ApplicationData),
       "received unexpected message: got ApplicationData when expecting Handshake"},
      {TlsError::inappropriate_handshake_message({HandshakeType::ServerHello, HandshakeType::HelloRetryRequest},
                                                 HandshakeType{99}),
       "received unexpected handshake message: got HandshakeType(0x63) when expecting ServerHello or "
       "HelloRetryRequest"},
      {TlsError::invalid_encrypted_client_hello(EchFailure::SniRequired),
       "encrypted client hello failure: SniRequired"},
      {TlsError::invalid_message(InvalidMessage::duplicate_extension(43)),
       "received corrupt message of type DuplicateExtension(43)"},
      {TlsError::invalid_message(InvalidMessage::missing_data("u16")),
       "received corrupt message of type MissingData(\"u16\")"},
      {TlsError::invalid_message(InvalidMessage::unsupported_key_exchange_algorithm(KeyExchangeAlgorithm::ECDHE)),
       "received corrupt message of type UnsupportedKeyExchangeAlgorithm(ECDHE)"},
      {TlsError(TlsError::Kind::NoCertificatesPresented), "peer sent no certificates"},
      {TlsError(TlsError::Kind::UnsupportedNameType), "presented server name type wasn't supported"},
      {TlsError(TlsError::Kind::DecryptError), "cannot decrypt peer's message"},
      {TlsError(TlsError::Kind::EncryptError), "cannot encrypt message"},
      {TlsError::peer_incompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon),
       "peer is incompatible: NoCipherSuitesInCommon"},
      {TlsError::peer_incompatible(PeerIncompatible::server_rejected_encrypted_client_hello(std::nullopt)),
       "peer is incompatible: ServerRejectedEncryptedClientHello(None)"},
      {TlsError::peer_misbehaved(PeerMisbehaved::InvalidKeyShare), "peer misbehaved: InvalidKeyShare"},
      {TlsError::alert_received(AlertDescription::HandshakeFailure), "received fatal alert: HandshakeFailure"},
      {TlsError::alert_received(AlertDescription{200}), "received fatal alert: AlertDescription(0xc8)"},
      {TlsError::invalid_certificate(CE::Kind::UnknownIssuer), "invalid peer certificate: UnknownIssuer"},
      {TlsError::invalid_cert_revocation_list(RevocationListError::Kind::IssuerInvalidForCrl),
       "invalid certificate revocation list: IssuerInvalidForCrl"},
      {TlsError::general("exporting too much"), "unexpected error: exporting too much"},
      {TlsError(TlsError::Kind::FailedToGetCurrentTime), "failed to get current time"},
      {TlsError(TlsError::Kind::FailedToGetRandomBytes), "failed to get random bytes"},
      {TlsError(TlsError::Kind::HandshakeNotComplete), "handshake not complete"},
      {TlsError(TlsError::Kind::PeerSentOversizedRecord), "peer sent excess record size"},
      {TlsError(TlsError::Kind::NoApplicationProtocol), "peer doesn't support any known protocol"},
      {TlsError(TlsError::Kind::BadMaxFragmentSize), "the supplied max_fragment_size was too small or large"},
      {TlsError::inconsistent_keys(KeyInconsistency::KeyMismatch), "keys may not be consistent: KeyMismatch"},
      {TlsError::other(wrapped), "other error: disk on fire"},
  };
  // The debug text is streamed into the failure message so that a failing row can be identified by
  // its kind and payload.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want) << c.error.debug_text();
}

TEST(TlsErrorText, ExpectedTypeListsJoinWithOr) {
  // With no expected types the sentence ends in "expecting " and its trailing space. The separator
  // belongs between items, so none is written here.
  EXPECT_EQ(TlsError::inappropriate_message({}, ContentType::Alert).display(),
            "received unexpected message: got Alert when expecting ");
  // Three items take " or " twice and no comma. This differs from the list of certificate names
  // below, which reads "a, b or c".
  EXPECT_EQ(TlsError::inappropriate_message({ContentType::Handshake, ContentType::Alert, ContentType::ChangeCipherSpec},
                                            ContentType::ApplicationData)
                .display(),
            "received unexpected message: got ApplicationData when expecting Handshake or Alert or ChangeCipherSpec");
}

// Calls display() on the certificate error itself, so the expected texts lack the "invalid peer
// certificate: " prefix that TlsError adds.
TEST(TlsErrorText, CertificateErrorContexts) {
  auto ip = ServerName{*parse_ip_address("192.0.2.7")};
  struct Case {
    CE error;
    std::string_view want;
  };
  using KP = KeyUsagePurpose;
  // Each time text derives its last number from the two given: 200 - 100 is 100 seconds ago, 150 -
  // 100 is 50 seconds in future, 90 - 10 is 80 seconds ago. Swapped times print 0 instead of a
  // negative number. Name lists have separate wordings for none, one and several. Purposes are
  // joined by ", ", and so are the numbers inside an Other purpose, so {1, 3, 6} after client
  // authentication reads as one flat list.
  const Case cases[] = {
      {CE::ExpiredContext{{200}, {100}},
       "certificate expired: verification time 200 (UNIX), but certificate is not valid after 100 (100 seconds ago)"},
      // Differences never go negative.
      {CE::ExpiredContext{{100}, {200}},
       "certificate expired: verification time 100 (UNIX), but certificate is not valid after 200 (0 seconds ago)"},
      {CE::NotValidYetContext{{100}, {150}},
       "certificate not valid yet: verification time 100 (UNIX), but certificate is not valid before 150 (50 "
       "seconds in future)"},
      {CE::NotValidYetContext{{300}, {150}},
       "certificate not valid yet: verification time 300 (UNIX), but certificate is not valid before 150 (0 "
       "seconds in future)"},
      {CE::ExpiredRevocationListContext{{90}, {10}},
       "certificate revocation list expired: verification time 90 (UNIX), but CRL is not valid after 10 (80 "
       "seconds ago)"},
      {CE::NotValidForNameContext{dns("example.com"), {}},
       "certificate not valid for name example.com; certificate is not valid for any names (according to its "
       "subjectAltName extension)"},
      {CE::NotValidForNameContext{dns("example.com"), {"a"}},
       "certificate not valid for name example.com; certificate is only valid for a"},
      {CE::NotValidForNameContext{dns("example.com"), {"a", "b"}},
       "certificate not valid for name example.com; certificate is only valid for a or b"},
      {CE::NotValidForNameContext{ip, {"a", "b", "c"}},
       "certificate not valid for name 192.0.2.7; certificate is only valid for a, b or c"},
      {CE::InvalidPurposeContext{KP{KP::Kind::ServerAuth, {}}, {}},
       "certificate does not allow extended key usage for server authentication, allows "},
      {CE::InvalidPurposeContext{KP{KP::Kind::ServerAuth, {}},
                                 {KP{KP::Kind::ClientAuth, {}}, KP{KP::Kind::Other, {1, 3, 6}}}},
       "certificate does not allow extended key usage for server authentication, allows client authentication, 1, "
       "3, 6"},
      {CE::Kind::BadSignature, "BadSignature"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
}

// The compact form stays on one line: named fields go in braces, single values in parentheses and
// lists in brackets.
TEST(TlsErrorText, CompactDebugTexts) {
  auto wrapped = OtherError(std::make_shared<WrappedError>());
  struct Case {
    TlsError error;
    std::string_view want;
  };
  // The General row covers the escapes: a quote and a backslash each gain a backslash, a newline
  // becomes \n and the byte 1 becomes \x01. In the signature rows, an algorithm id prints as
  // decimal numbers, [6, 8], while each entry of supported_algorithms prints as one hex number:
  // the bytes 0x06 and 0x08 give 0x0608. The wrapped error's own debug text is inserted as it
  // stands, without quotes.
  const Case cases[] = {
      {TlsError::inappropriate_message({ContentType::Handshake}, ContentType::ApplicationData),
       "InappropriateMessage { expect_types: [Handshake], got_type: ApplicationData }"},
      {TlsError::peer_incompatible(PeerIncompatible::Kind::NoCipherSuitesInCommon),
       "PeerIncompatible(NoCipherSuitesInCommon)"},
      {TlsError::invalid_message(InvalidMessage::duplicate_extension(43)), "InvalidMessage(DuplicateExtension(43))"},
      {TlsError::invalid_message(InvalidMessage::unsupported_key_exchange_algorithm(KeyExchangeAlgorithm::ECDHE)),
       "InvalidMessage(UnsupportedKeyExchangeAlgorithm(ECDHE))"},
      {TlsError::invalid_certificate(CE::ExpiredContext{{200}, {100}}),
       "InvalidCertificate(ExpiredContext { time: UnixTime(200), not_after: UnixTime(100) })"},
      {TlsError::inconsistent_keys(KeyInconsistency::KeyMismatch), "InconsistentKeys(KeyMismatch)"},
      {TlsError(TlsError::Kind::HandshakeNotComplete), "HandshakeNotComplete"},
      {TlsError::general("say \"hi\"\\\n\x01"), "General(\"say \\\"hi\\\"\\\\\\n\\x01\")"},
      {TlsError::other(wrapped), "Other(OtherError(Fire { disk: 1 }))"},
      {TlsError::invalid_certificate(CE::NotValidForNameContext{dns("a.example"), {"b.example"}}),
       "InvalidCertificate(NotValidForNameContext { expected: DnsName(\"a.example\"), presented: [\"b.example\"] })"},
      {TlsError::invalid_certificate(CE::InvalidPurposeContext{
           KeyUsagePurpose{KeyUsagePurpose::Kind::ServerAuth, {}},
           {KeyUsagePurpose{KeyUsagePurpose::Kind::Other, {1, 3}}}}),
       "InvalidCertificate(InvalidPurposeContext { required: ServerAuth, presented: [Other([1, 3])] })"},
      {TlsError::invalid_certificate(UnsupportedSignatureAlgorithmContext{{6, 8}, {{0x06, 0x08}, {0x2a}}}),
       "InvalidCertificate(UnsupportedSignatureAlgorithmContext { signature_algorithm_id: [6, 8], "
       "supported_algorithms: [0x0608, 0x2a] })"},
      {TlsError::invalid_cert_revocation_list(UnsupportedSignatureAlgorithmForPublicKeyContext{{1}, {2, 3}}),
       "InvalidCertRevocationList(UnsupportedSignatureAlgorithmForPublicKeyContext { signature_algorithm_id: [1], "
       "public_key_algorithm_id: [2, 3] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_text(), c.want);
  // General shows its text unquoted, its debug text quotes it.
  EXPECT_EQ(TlsError::general("x\"y").display(), "unexpected error: x\"y");
}

// The multi-line form puts each field or value on its own line, indented four spaces per level and
// closed with a trailing comma. The outermost closing bracket has no comma.
TEST(TlsErrorText, MultiLineDebugIndentsEveryLevel) {
  auto error = TlsError::invalid_certificate(CE::ExpiredContext{{200}, {100}});
  // The number 200 sits three levels deep, inside UnixTime, ExpiredContext and InvalidCertificate,
  // and so is indented by 12 spaces.
  EXPECT_EQ(error.debug_text(true),
            "InvalidCertificate(\n"
            "    ExpiredContext {\n"
            "        time: UnixTime(\n"
            "            200,\n"
            "        ),\n"
            "        not_after: UnixTime(\n"
            "            100,\n"
            "        ),\n"
            "    },\n"
            ")");
  // An empty list stays "[]" on the field's line instead of opening an empty block. The kind
  // prints its fields directly in braces, with no extra parentheses around them.
  EXPECT_EQ(TlsError::inappropriate_message({}, ContentType::Alert).debug_text(true),
            "InappropriateMessage {\n"
            "    expect_types: [],\n"
            "    got_type: Alert,\n"
            "}");
  // A kind without payload has nothing to break up, so both debug forms are the same.
  EXPECT_EQ(TlsError(TlsError::Kind::DecryptError).debug_text(true), "DecryptError");
}

// Takes a fixed number of writes, then refuses every one.
class FailingSink final : public TextSink {
 public:
  explicit FailingSink(int allowed) : allowed_(allowed) {}
  bool write(std::string_view text) override {
    // Counts before the refusal check, so refused attempts are included. That lets a test detect a
    // writer that carries on after being told to stop.
    ++calls;
    if (allowed_ <= 0) return false;
    --allowed_;
    // Holds only accepted pieces; a refused one leaves no trace here.
    written += text;
    return true;
  }
  int calls = 0;
  std::string written;

 private:
  // Writes still to be accepted. At zero the sink refuses from then on, as nothing raises the
  // number again.
  int allowed_;
};

TEST(TlsErrorText, RefusedWriteEndsTheText) {
  // The rows mix lists, nested contexts, a quoted string and a plain kind, so that a refusal has
  // to travel up through different formatting paths.
  const TlsError errors[] = {
      TlsError::inappropriate_message({ContentType::Handshake, ContentType::Alert}, ContentType::ApplicationData),
      TlsError::invalid_certificate(CE::NotValidForNameContext{dns("a.example"), {"b", "c"}}),
      TlsError::invalid_message(InvalidMessage::missing_data("u8")),
      TlsError(TlsError::Kind::DecryptError),
  };
  for (const auto& error : errors) {
    // With no writes allowed, the very first one fails. Exactly one call shows both that the
    // writer tried and that it did not try again.
    FailingSink display_sink(0);
    EXPECT_FALSE(error.write_display(display_sink));
    EXPECT_EQ(display_sink.calls, 1);
    // Both debug layouts have to pass the refusal on, since indentation may not swallow a false
    // result.
    for (bool multi_line : {false, true}) {
      FailingSink debug_sink(0);
      EXPECT_FALSE(error.write_debug(debug_sink, multi_line));
      EXPECT_EQ(debug_sink.calls, 1);
    }
    // Its display text arrives in one write, so a sink that allows one write would take it all and
    // the call would succeed, contrary to what is expected below.
    if (error.kind() == TlsError::Kind::DecryptError) continue;  // a single piece
    // A refusal later on stops there too, with what came before kept.
    FailingSink late(1);
    // The first write is accepted and the second refused, which makes two calls. A third would
    // mean that a result was ignored midway. This relies on the display texts of the remaining
    // errors taking at least two writes.
    EXPECT_FALSE(error.write_display(late));
    EXPECT_EQ(late.calls, 2);
    EXPECT_FALSE(late.written.empty());
  }
}

// Checks chosen positions, counted from zero, to catch a name inserted, removed or moved ahead of
// them. Putting a new name before InvalidKeyShare, for instance, would turn its 26 into 27. Names
// are checked beside the numbers, so a name table that slips out of step with its enum shows up
// too.
TEST(TlsErrorValues, TagOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(PeerMisbehaved::InvalidKeyShare), 26);
  EXPECT_EQ(debug_name(PeerMisbehaved::SignedKxWithWrongAlgorithm), "SignedKxWithWrongAlgorithm");
  EXPECT_EQ(static_cast<int>(PeerMisbehaved::SignedKxWithWrongAlgorithm), 61);
  EXPECT_EQ(debug_name(PeerMisbehaved::UnsolicitedEchExtension), "UnsolicitedEchExtension");
  EXPECT_EQ(static_cast<int>(PeerMisbehaved::UnsolicitedEchExtension), 74);
  EXPECT_EQ(kind_name(TlsError::Kind::Other), "Other");
  EXPECT_EQ(static_cast<int>(TlsError::Kind::Other), 21);
  EXPECT_EQ(kind_name(InvalidMessageKind::UnknownCertificateExtension), "UnknownCertificateExtension");
  EXPECT_EQ(static_cast<int>(InvalidMessageKind::UnknownCertificateExtension), 27);
  // This line and the EarlyDataState one check the name only; the numbers of those two enums are
  // not fixed here.
  EXPECT_EQ(kind_name(RevocationListError::Kind::UnsupportedRevocationReason), "UnsupportedRevocationReason");
  EXPECT_EQ(debug_name(EarlyDataState::AcceptedFinished), "AcceptedFinished");
}

TEST(TlsErrorValues, CopiesOwnTheirPayloadsButShareWrappedErrors) {
  auto object = std::make_shared<WrappedError>();
  auto error = TlsError::other(OtherError(object));
  // One reference is held by the local pointer and one by the error. The temporaries made while
  // building it have given theirs up by now.
  EXPECT_EQ(object.use_count(), 2);
  {
    TlsError copy = error;
    // Copying the error adds a reference and does not clone the object. The inner scope ends the
    // copy's life, and the count then has to fall back to 2.
    EXPECT_EQ(object.use_count(), 3);
    EXPECT_EQ(copy, error);
  }
  EXPECT_EQ(object.use_count(), 2);
  // Another wrapper around an equal-looking object is a different error.
  EXPECT_NE(TlsError::other(OtherError(std::make_shared<WrappedError>())), error);

  auto general = TlsError::general("abc");
  TlsError copy = general;
  // Stops the test if the payload is not a string, since the checks below dereference the pointer.
  ASSERT_NE(copy.get<std::string>(), nullptr);
  // Compares addresses, not text: the copy must hold a string of its own, while the next line
  // checks that the contents agree.
  EXPECT_NE(copy.get<std::string>(), general.get<std::string>());
  EXPECT_EQ(*copy.get<std::string>(), "abc");
}

// Each statement runs in a child process, so the stop does not end the test run. Kinds like these
// have to be built through general() and invalid_message(), which supply the payload.
TEST(TlsErrorValues, PayloadVariantsCannotBeMadeBare) {
  EXPECT_DEATH(TlsError(TlsError::Kind::General), "");
  EXPECT_DEATH(TlsError(TlsError::Kind::InvalidMessage), "");
}

}  // namespace
}  // namespace zelmio::tls
