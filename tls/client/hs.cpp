/*
 * Builds and sends the client's ClientHello, then judges the server's first answer.
 * emit_client_hello assembles the offer, queues it, records it in the transcript and returns an
 * ExpectServerHello holding what the answer will be checked against. A HelloRetryRequest goes back
 * through emit_client_hello for a second hello, while a ServerHello fixes version and suite and
 * passes the state on to the TLS 1.3 or TLS 1.2 code. HelloInput, transcript, key share and early
 * key schedule are moved along this path, so one owner holds them at a time. The transcript stays
 * raw bytes until a suite names the hash.
 */
#include "tls/client/hs.h"

#include <algorithm>

#include "base/bytes.h"
#include "tls/client/early_data.h"
#include "tls/crypto/quic.h"
#include <cstdlib>

namespace zelmio::tls {

namespace {

using ET = ExtensionType;

bool is_handshake(const msgs::TlsMessage& m, HandshakeType type) { return handshake_of(m, type) != nullptr; }

// Sends the alert and gives back the error, which callers still have to wrap in tls_fail. Checks
// that need another alert description call send_fatal_alert themselves.
TlsError illegal(CommonState& common, PeerMisbehaved why) {
  return common.send_fatal_alert(AlertDescription::IllegalParameter, TlsError::peer_misbehaved(why));
}

// Used where the server has to echo our session id: in a retry and in a TLS 1.3 ServerHello.
bool same_session_id(const msgs::SessionId& a, const msgs::SessionId& b) {
  return base::equal_in_constant_time(a.bytes(), b.bytes());
}

// Waits for the server's first answer. While a HelloRetryRequest is still
// possible it also keeps the extension input for the second ClientHello.
class ExpectServerHello final : public HandshakeState {
 public:
  ExpectServerHello(const Tls13CipherSuite* retry_suite, HelloInput input, TranscriptBuffer transcript,
                    std::optional<tls13::KeySchedule> early, std::unique_ptr<ActiveKeyExchange> key_share,
                    std::optional<msgs::ClientExtensionInput> retry_input)
      : retry_suite_(retry_suite), input_(std::move(input)), transcript_(std::move(transcript)),
        early_(std::move(early)), key_share_(std::move(key_share)), retry_input_(std::move(retry_input)) {}

  TlsResult<std::unique_ptr<HandshakeState>> handle_message(std::unique_ptr<HandshakeState> self,
                                                            HandshakeContext& cx, msgs::TlsMessage m) override;

 private:
  // Requires retry_input_ to hold a value, which handle_message checks first. Moves the members
  // out, so this state is spent afterwards.
  TlsResult<std::unique_ptr<HandshakeState>> handle_retry(HandshakeContext& cx,
                                                          const msgs::HelloRetryRequestPayload& hrr,
                                                          const msgs::HandshakeMessage& message);
  // Serves both the first answer and the one after a retry; retry_suite_ tells them apart. On
  // success the members have been moved into the next handshake.
  TlsResult<std::unique_ptr<HandshakeState>> handle_server_hello(HandshakeContext& cx,
                                                                 const msgs::ServerHelloPayload& hello,
                                                                 const msgs::HandshakeMessage& message);

  // Null unless a retry was answered. Then it is the suite the retry chose, and the ServerHello
  // must name the same one. Not owned.
  const Tls13CipherSuite* retry_suite_;
  // Holds the session id, the extension types sent and the ALPN offers, which the answer is
  // compared with.
  HelloInput input_;
  TranscriptBuffer transcript_;
  // The key schedule started from the offered ticket's secret; empty when no TLS 1.3 ticket was
  // offered.
  std::optional<tls13::KeySchedule> early_;
  std::unique_ptr<ActiveKeyExchange> key_share_;
  // Doubles as the flag that a retry is still allowed. It is empty when TLS 1.3 was not offered or
  // this state already follows a second hello.
  std::optional<msgs::ClientExtensionInput> retry_input_;
};

TlsResult<std::unique_ptr<HandshakeState>> ExpectServerHello::handle_message(std::unique_ptr<HandshakeState> self,
                                                                             HandshakeContext& cx,
                                                                             msgs::TlsMessage m) {
  // Owns this object until the function returns, because the handlers below run on its members.
  auto keep_alive = std::move(self);
  if (is_handshake(m, HandshakeType::ServerHello)) {
    const auto& hs = std::get<msgs::HandshakeMessage>(m.payload);
    // The server has chosen to go on, so the input for a second hello is dropped before the answer
    // is examined.
    retry_input_.reset();
    return handle_server_hello(cx, std::get<msgs::ServerHelloPayload>(hs.parsed.body), hs);
  }
  // After one retry retry_input_ is empty, so a second HelloRetryRequest falls through to the
  // unexpected-message error. This keeps the exchange from looping.
  if (retry_input_ && is_handshake(m, HandshakeType::HelloRetryRequest)) {
    const auto& hs = std::get<msgs::HandshakeMessage>(m.payload);
    return handle_retry(cx, std::get<msgs::HelloRetryRequestPayload>(hs.parsed.body), hs);
  }
  std::vector<HandshakeType> expected{HandshakeType::ServerHello};
  if (retry_input_) expected.push_back(HandshakeType::HelloRetryRequest);
  return tls_fail(inappropriate_handshake_message(m.payload, {ContentType::Handshake}, std::move(expected)));
}

TlsResult<std::unique_ptr<HandshakeState>> ExpectServerHello::handle_retry(HandshakeContext& cx,
                                                                           const msgs::HelloRetryRequestPayload& hrr,
                                                                           const msgs::HandshakeMessage& message) {
  CommonState& common = cx.common;
  const ClientConfig& config = *input_.config;
  // The server has to wait for our second hello after a retry, so handshake data left over behind
  // it is an error.
  if (!common.handshake_aligned) {
    return tls_fail(common.send_fatal_alert(AlertDescription::UnexpectedMessage,
                                            TlsError::peer_misbehaved(PeerMisbehaved::KeyEpochWithPendingFragment)));
  }
  const auto& ext = hrr.extensions;
  // Copied now because key_share_ is moved away before the group is compared again further down.
  auto offered_group = key_share_->group();
  // A retry without a cookie must ask for a group we sent no share for. A hybrid share also sent
  // its classical component as a second entry when that group is configured, so naming either one
  // is refused. With a cookie, naming the offered group is let through and the share is used
  // again.
  if (!ext.cookie && ext.key_share) {
    bool ours = *ext.key_share == offered_group;
    if (auto component = key_share_->hybrid_component()) {
      if (auto g = find_kx_group(config, component->first, ProtocolVersion::Tls13); g && g->name() == *ext.key_share) {
        ours = true;
      }
    }
    if (ours) return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithOfferedGroup));
  }
  if (ext.cookie && ext.cookie->empty()) {
    return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithEmptyCookie));
  }
  // With neither a cookie nor a group, the second hello would have nothing new to say and the
  // retry no purpose.
  if (!ext.cookie && !ext.key_share) {
    return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithNoChanges));
  }
  if (!same_session_id(hrr.session_id, input_.session_id)) {
    return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithWrongSessionId));
  }
  // The field is optional, so this also refuses a retry that leaves the extension out.
  if (ext.supported_versions != ProtocolVersion::Tls13) {
    return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithUnsupportedVersion));
  }
  common.version = ProtocolVersion::Tls13;
  auto suite = find_cipher_suite(config, hrr.cipher_suite);
  if (!suite || !suite->tls13()) {
    // A TLS 1.2 suite cannot answer a retry: it is no suite we could use here.
    return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedCipherSuite));
  }
  // The server may answer ECH only if our hello carried it, be it real or GREASE.
  if (ext.encrypted_client_hello && cx.data.ech_outcome == EchOutcome::EchNotOffered) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::UnsupportedExtension,
        TlsError::peer_misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch)));
  }
  common.suite = *suite;
  cx.data.handshake_shape = HandshakeShape::FullAfterRetry;
  // A refusal is not an error at this point: the outcome becomes EchRejected and the handshake
  // goes on. An error is returned only when the check itself fails.
  if (input_.ech_state) {
    auto accepted = ech_confirm_acceptance(*input_.ech_state, hrr, *suite->tls13(), common);
    if (!accepted) return tls_fail(accepted.error());
    if (!*accepted) cx.data.ech_outcome = EchOutcome::EchRejected;
  }

  // The order is fixed by TLS 1.3: the first hello shrinks to a message_hash message, the retry
  // follows as received, and emit_client_hello appends the second hello. The hash comes from the
  // retry's suite, which is why the suite is settled first.
  HandshakeHash hash = HandshakeHash::start(std::move(transcript_), suite->hash());
  TranscriptBuffer transcript = std::move(hash).into_hrr_buffer();
  transcript.add(message.encoded.bytes());
  // The inner hello has a transcript of its own, and it needs the same rewriting.
  if (input_.ech_state) ech_transcript_hrr_update(*input_.ech_state, suite->hash(), message.encoded.bytes());

  // Early data never survives a retry: the second ClientHello asks for none
  // and is sent in the clear.
  early_data::reject(cx);

  std::unique_ptr<ActiveKeyExchange> share = std::move(key_share_);
  // A new key pair is made only when the retry names another group. After a retry with just a
  // cookie, or a cookie and the same group, the first share is sent again.
  if (ext.key_share && *ext.key_share != offered_group) {
    auto group = find_kx_group(config, *ext.key_share, ProtocolVersion::Tls13);
    // The requested group must be one this configuration supports for TLS 1.3.
    if (!group) return tls_fail(illegal(common, PeerMisbehaved::IllegalHelloRetryRequestWithUnofferedNamedGroup));
    cx.data.kx_group = group->name();
    cx.data.kx_completed = false;
    auto started = group->start();
    if (!started) return tls_fail(started.error());
    share = std::move(*started);
  }
  // The retry is passed by pointer and lives in the message that handle_message holds, so it
  // outlasts this call; the new state keeps only the suite. No generator is passed, so the second
  // hello repeats the first one's session id.
  return emit_client_hello(std::move(transcript), HelloRetry{&hrr, suite->tls13()}, std::move(share),
                           std::move(*retry_input_), std::move(input_), cx, std::nullopt);
}

TlsResult<std::unique_ptr<HandshakeState>> ExpectServerHello::handle_server_hello(
    HandshakeContext& cx, const msgs::ServerHelloPayload& hello, const msgs::HandshakeMessage& message) {
  CommonState& common = cx.common;
  const ClientConfig& config = *input_.config;
  const auto& ext = *hello.extensions;
  // TLS 1.3 servers put 1.2 in the legacy field and the real version in supported_versions. Legacy
  // 1.2 with the extension saying 1.3 gives 1.3; legacy 1.2 alone gives 1.2; legacy 1.1 stays 1.1
  // whatever the extension says, and is refused below.
  ProtocolVersion version = hello.legacy_version;
  if (version == ProtocolVersion::Tls12 && ext.supported_versions) version = *ext.supported_versions;

  if (version == ProtocolVersion::Tls12) {
    if (!config.supports_version(ProtocolVersion::Tls12)) {
      return tls_fail(common.send_fatal_alert(
          AlertDescription::ProtocolVersion,
          TlsError::peer_incompatible(PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig)));
    }
    if (early_data::enabled(cx.data) && common.early_data_sending) {
      return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::OfferedEarlyDataWithOldProtocolVersion));
    }
    // A QUIC ClientHello offers TLS 1.3 alone.
    if (common.quic_mode) {
      return tls_fail(common.send_fatal_alert(
          AlertDescription::ProtocolVersion, TlsError::peer_incompatible(PeerIncompatible::Kind::Tls13RequiredForQuic)));
    }
    // Reached when the extension itself said 1.2, since any other value would have replaced
    // version. That extension may not be used to select TLS 1.2.
    if (ext.supported_versions) return tls_fail(illegal(common, PeerMisbehaved::SelectedTls12UsingTls13VersionExtension));
    if (hello.compression_method != Compression::Null) {
      return tls_fail(illegal(common, PeerMisbehaved::SelectedUnofferedCompression));
    }
  } else if (version == ProtocolVersion::Tls13) {
    if (!config.supports_version(ProtocolVersion::Tls13)) {
      return tls_fail(common.send_fatal_alert(
          AlertDescription::ProtocolVersion,
          TlsError::peer_incompatible(PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig)));
    }
    if (hello.compression_method != Compression::Null) {
      return tls_fail(illegal(common, PeerMisbehaved::SelectedUnofferedCompression));
    }
    // Checked for TLS 1.3 alone, where the server must echo our id. A TLS 1.2 server may pick a
    // session id of its own.
    if (!same_session_id(hello.session_id, input_.session_id)) {
      return tls_fail(illegal(common, PeerMisbehaved::ServerHelloWithWrongSessionId));
    }
  } else {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::ProtocolVersion,
        TlsError::peer_incompatible(PeerIncompatible::Kind::ServerDoesNotSupportTls12Or13)));
  }

  // TLS 1.2 hellos signal secure renegotiation through the SCSV in the suite list, so the server
  // may answer with this extension although it is not among the types sent.
  const ET allowed[] = {ET::RenegotiationInfo};
  if (server_sent_unsolicited_extensions(input_.hello.sent_extension_types, ext, allowed)) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::UnsupportedExtension,
        TlsError::peer_misbehaved(PeerMisbehaved::UnsolicitedServerHelloExtension)));
  }
  common.version = version;
  // In TLS 1.3 the ALPN choice arrives later, in EncryptedExtensions, so only TLS 1.2 takes it
  // from the ServerHello.
  if (version == ProtocolVersion::Tls12) {
    auto alpn = process_alpn_choice(common, input_.hello.offered_alpn, ext.alpn_protocols);
    if (!alpn) return tls_fail(alpn.error());
  }
  // An absent extension is fine; one that is present but lacks the uncompressed format is refused.
  if (ext.ec_point_formats && !*ext.ec_point_formats) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::HandshakeFailure,
        TlsError::peer_misbehaved(PeerMisbehaved::ServerHelloMustOfferUncompressedEcPoints)));
  }
  auto suite = find_cipher_suite(config, hello.cipher_suite);
  if (!suite) {
    return tls_fail(common.send_fatal_alert(AlertDescription::HandshakeFailure,
                                            TlsError::peer_misbehaved(PeerMisbehaved::SelectedUnofferedCipherSuite)));
  }
  // The configuration may hold suites for both versions, so a known suite can still be wrong here,
  // such as a TLS 1.3 suite in a TLS 1.2 answer.
  if (suite->version() != version) {
    return tls_fail(illegal(common, PeerMisbehaved::SelectedUnusableCipherSuiteForVersion));
  }
  // The transcript was already folded with the hash of the retry's suite, so the server cannot
  // change suites now.
  if (retry_suite_ && suite->suite() != retry_suite_->suite) {
    return tls_fail(illegal(common, PeerMisbehaved::SelectedDifferentCipherSuiteAfterRetry));
  }
  common.suite = *suite;
  // The hash is known from here on. The buffered hellos go in first and the ServerHello after
  // them, as both sides must hash the messages in the order sent.
  HandshakeHash transcript = HandshakeHash::start(std::move(transcript_), suite->hash());
  transcript.add(message);

  if (const auto* suite13 = suite->tls13()) {
    // The hello pointer and the message view borrow from the message held by handle_message, so
    // they are valid during this call but must not be stored beyond it.
    ServerHelloInput in{&hello, suite13, std::move(transcript), std::move(early_), std::move(key_share_),
                        std::move(input_)};
    in.server_hello_message = message.encoded.bytes();
    return tls13_handle_server_hello(cx, std::move(in));
  }
  // The TLS 1.2 path receives neither early_ nor key_share_; both are destroyed with this state.
  bool tls13_enabled = config.supports_version(ProtocolVersion::Tls13);
  return tls12_handle_server_hello(cx, std::move(input_), std::move(transcript), *suite->tls12(), hello,
                                   tls13_enabled);
}

base::Bytes encode_handshake(const msgs::HandshakeMessagePayload& message) {
  base::Bytes out;
  msgs::handshake_message_encode(message, out);
  return out;
}

}  // namespace

// The result points into m and is valid no longer than m is.
const msgs::HandshakeMessage* handshake_of(const msgs::TlsMessage& m, HandshakeType type) {
  const auto* hs = std::get_if<msgs::HandshakeMessage>(&m.payload);
  return hs && hs->parsed.type() == type ? hs : nullptr;
}

// Takes over the buffer: its bytes are hashed, then either kept for a later client signature or
// wiped.
HandshakeHash HandshakeHash::start(TranscriptBuffer buffer, HashAlgorithm hash) {
  HandshakeHash h(hash);
  h.context_.update(buffer.bytes);
  if (buffer.keep_for_client_auth) {
    h.client_auth_bytes_ = std::move(buffer.bytes);
  } else {
    base::secure_zero(buffer.bytes.data(), buffer.bytes.size());
  }
  return h;
}

// Feeds the hash and the kept bytes together, so that both cover the same messages.
void HandshakeHash::add_message_bytes(base::ByteView encoded) {
  context_.update(encoded);
  if (client_auth_bytes_) client_auth_bytes_->insert(client_auth_bytes_->end(), encoded.begin(), encoded.end());
}

// Replaces the messages so far by one synthetic message: a type byte, a three-byte length and the
// hash. With SHA-256 the length bytes are 0, 0, 32 and the buffer holds 36 bytes. The keep flag is
// carried over, so the next start() makes the same choice about keeping bytes.
TranscriptBuffer HandshakeHash::into_hrr_buffer() && {
  HashBlock hash = context_.current();
  TranscriptBuffer out;
  out.keep_for_client_auth = client_auth_bytes_.has_value();
  out.bytes = {code_of(HandshakeType::MessageHash), 0, 0, static_cast<std::uint8_t>(hash.size())};
  out.add(hash.view());
  client_auth_bytes_.reset();
  return out;
}

// Flattens the decoded fields into a list of types, then looks for each in sent and allowed. An
// extension that gets its own field in ServerExtensions needs a line here too, or it would escape
// the check.
bool server_sent_unsolicited_extensions(const std::vector<ExtensionType>& sent, const msgs::ServerExtensions& ext,
                                        std::span<const ExtensionType> allowed) {
  std::vector<ET> present;
  if (ext.ec_point_formats) present.push_back(ET::ECPointFormats);
  if (ext.server_name) present.push_back(ET::ServerName);
  if (ext.session_ticket) present.push_back(ET::SessionTicket);
  if (ext.renegotiation_info) present.push_back(ET::RenegotiationInfo);
  if (ext.alpn_protocols) present.push_back(ET::ALProtocolNegotiation);
  if (ext.key_share) present.push_back(ET::KeyShare);
  if (ext.pre_shared_key) present.push_back(ET::PreSharedKey);
  if (ext.client_certificate_types) present.push_back(ET::ClientCertificateType);
  if (ext.server_certificate_types) present.push_back(ET::ServerCertificateType);
  if (ext.extended_master_secret) present.push_back(ET::ExtendedMasterSecret);
  if (ext.status_request) present.push_back(ET::StatusRequest);
  if (ext.supported_versions) present.push_back(ET::SupportedVersions);
  if (ext.quic_transport_parameters) present.push_back(ET::TransportParameters);
  if (ext.quic_transport_parameters_draft) present.push_back(ET::TransportParametersDraft);
  if (ext.early_data) present.push_back(ET::EarlyData);
  if (ext.encrypted_client_hello) present.push_back(ET::EncryptedClientHello);
  // Types the decoder does not know are compared by their raw code, so they count as unsolicited
  // unless we sent that code.
  for (std::uint16_t code : ext.unknown_extensions.codes()) present.push_back(static_cast<ET>(code));
  for (ET type : present) {
    if (std::find(sent.begin(), sent.end(), type) != sent.end()) continue;
    if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) continue;
    return true;
  }
  return false;
}

// No choice by the server passes and leaves alpn_protocol empty. A choice must equal one of the
// offers byte for byte.
TlsVoid process_alpn_choice(CommonState& common, const std::vector<base::Bytes>& offered,
                            const std::optional<base::Bytes>& chosen) {
  common.alpn_protocol = chosen;
  if (chosen && std::find(offered.begin(), offered.end(), *chosen) == offered.end()) {
    return tls_fail(illegal(common, PeerMisbehaved::SelectedUnofferedApplicationProtocol));
  }
  return {};
}

// Starts from an empty certificate and upgrades the plan only when the resolver finds a key and
// that key can sign with one of the server's schemes. The request context is filled in before the
// early returns, so an empty answer carries it too.
ClientAuthPlan resolve_client_auth(const ClientCertResolver& resolver,
                                   const std::vector<msgs::DistinguishedName>* authorities,
                                   std::span<const SignatureScheme> schemes, base::ByteView context,
                                   std::shared_ptr<const CertCompressor> compressor) {
  std::vector<base::ByteView> issuers;
  // Null authorities leave issuers empty. The views borrow the caller's names for the length of
  // this call.
  if (authorities) {
    for (const auto& name : *authorities) issuers.emplace_back(name);
  }
  ClientAuthPlan plan;
  plan.kind = ClientAuthPlan::Kind::EmptyCertificate;
  plan.request_context.assign(context.begin(), context.end());
  auto key = resolver.resolve_client_cert(issuers, schemes);
  if (!key || !key->key) return plan;
  auto signer = key->key->choose_scheme(schemes);
  if (!signer) return plan;
  plan.kind = ClientAuthPlan::Kind::SendCertificate;
  plan.certified_key = std::move(key);
  plan.signer = std::move(signer);
  plan.compressor = std::move(compressor);
  return plan;
}

TlsResult<std::unique_ptr<HandshakeState>> emit_client_hello(TranscriptBuffer transcript, HelloRetry retry,
                                                             std::unique_ptr<ActiveKeyExchange> key_share,
                                                             msgs::ClientExtensionInput extension_input,
                                                             HelloInput input, HandshakeContext& cx,
                                                             std::optional<SessionIdGenerator> generator) {
  const ClientConfig& config = *input.config;
  CommonState& common = cx.common;
  const CryptoProvider& provider = *config.crypto_provider;
  bool offer13 = config.supports_version(ProtocolVersion::Tls13);
  // The outer hello of an ECH offer must not lead to TLS 1.2.
  bool offer12 = config.supports_version(ProtocolVersion::Tls12) && !input.ech_state && !common.quic_mode;
  // Every configuration offers a version: the builder refuses one without a suite.
  if (!offer13 && !offer12) std::abort();

  msgs::ClientHelloPayload hello;
  hello.random = input.client_random;
  hello.session_id = input.session_id;
  auto& ext = *hello.extensions;

  std::vector<NamedGroup> groups;
  bool any_elliptic = false;
  // A group is listed if it works with at least one version being offered; with TLS 1.2 left out,
  // for example for QUIC, groups usable only there are dropped.
  for (const auto& g : provider.kx_groups) {
    if ((offer13 && g->usable_for_version(ProtocolVersion::Tls13)) ||
        (offer12 && g->usable_for_version(ProtocolVersion::Tls12))) {
      groups.push_back(g->name());
    }
    if (!g->is_finite_field()) any_elliptic = true;
  }
  ext.supported_groups = std::move(groups);
  ext.signature_algorithms = config.server_verifier->supported_verify_schemes();
  if (extension_input.alpn_protocols) ext.alpn_protocols = extension_input.alpn_protocols;
  if (extension_input.quic_transport_parameters) {
    (extension_input.quic_draft ? ext.quic_transport_parameters_draft : ext.quic_transport_parameters) =
        extension_input.quic_transport_parameters;
  }
  ext.status_request = msgs::OcspStatusRequest{};
  ext.supported_versions = msgs::SupportedVersionsOffer{offer13, offer12};
  ext.extended_master_secret = true;
  if (any_elliptic) ext.ec_point_formats = true;
  if (input.ech_state) {
    // The true name travels in the inner hello only.
    ext.server_name = msgs::trim_sni_trailing_dot(input.ech_state->outer_name);
  } else if (config.send_sni) {
    // Server names are sent for DNS names; a connection to an IP address goes without the
    // extension.
    if (const auto* dns = std::get_if<DnsName>(&input.server_name.value)) {
      ext.server_name = msgs::trim_sni_trailing_dot(*dns);
    }
  }
  if (key_share) {
    std::vector<msgs::KeyShareEntry> shares;
    auto pk = key_share->public_key();
    shares.push_back({key_share->group(), base::Bytes(pk.begin(), pk.end())});
    // A retry that names a group wants exactly that share. Otherwise a hybrid share is followed by
    // its classical part: a hybrid of X25519 and ML-KEM would add a plain X25519 entry, letting a
    // server without the hybrid answer with no retry.
    bool named_group = retry.request && retry.request->extensions.key_share;
    if (!named_group) {
      if (auto component = key_share->hybrid_component()) {
        if (find_kx_group(config, component->first, ProtocolVersion::Tls13)) {
          shares.push_back({component->first, base::Bytes(component->second.begin(), component->second.end())});
        }
      }
    }
    ext.key_share = std::move(shares);
  }
  // The server's cookie has to come back unchanged in the second hello.
  if (retry.request && retry.request->extensions.cookie) ext.cookie = retry.request->extensions.cookie;
  if (offer13) {
    ext.psk_key_exchange_modes = msgs::PskKeyExchangeModesOffer{true, false};
    if (!config.certificate_decompressors.empty()) {
      std::vector<CertificateCompressionAlgorithm> algorithms;
      for (const auto& d : config.certificate_decompressors) algorithms.push_back(d->algorithm());
      ext.compress_certificate = std::move(algorithms);
    }
    input.hello.offered_compression = !config.certificate_decompressors.empty();
  } else {
    input.hello.offered_compression = false;
  }
  if (config.client_cert_resolver->raw_public_keys_only()) {
    ext.client_certificate_types = std::vector<CertificateType>{CertificateType::RawPublicKey};
  }
  if (config.server_verifier->requires_raw_public_keys()) {
    ext.server_certificate_types = std::vector<CertificateType>{CertificateType::RawPublicKey};
  }

  // Resumption offers.
  const StoredTls13Ticket* ticket = nullptr;
  if (input.resuming) {
    // A TLS 1.3 ticket needs a non-empty ticket and TLS 1.3 on offer; a stored TLS 1.2 session
    // takes the other branch.
    if (const auto* t = input.resuming->tls13(); t && t->common.ticket && !t->common.ticket->empty() && offer13) {
      // A PSK is bound to its hash. If the retry chose a SHA-256 suite, a ticket from a SHA-384
      // suite is left out of the second hello.
      if (!retry.suite || retry.suite->hash == t->suite->hash) ticket = t;
    } else if (const auto* s = input.resuming->tls12();
               s && offer12 && config.resumption.tls12_resumption_mode == 2) {
      msgs::SessionTicketOffer offer;
      if (s->common.ticket && !s->common.ticket->empty()) {
        offer.kind = msgs::SessionTicketOffer::Kind::Offer;
        offer.ticket = *s->common.ticket;
      }
      ext.session_ticket = std::move(offer);
    }
  } else if (offer12 && config.resumption.tls12_resumption_mode == 2) {
    ext.session_ticket = msgs::SessionTicketOffer{};
  }
  if (ticket) {
    // Early data is tied to the first hello and uses the ticket's suite. In a second hello the
    // retry has already set common.suite, which must stay.
    if (!retry.suite) {
      common.suite = ticket->suite;
      early_data::offer(cx, config, *ticket, ext);
    }
    std::uint64_t received = ticket->common.creation_time.secs;
    std::uint64_t fetched = input.resuming->retrieved_at.secs;
    // The age in milliseconds, from clocks in whole seconds: received at 1000 and fetched at 1060
    // gives 60000. If the clock went backwards the age is 0 instead of a huge unsigned difference.
    std::uint32_t age_ms = fetched > received ? static_cast<std::uint32_t>((fetched - received) * 1000) : 0;
    msgs::OfferedPsks psks;
    psks.identities.push_back({*ticket->common.ticket, age_ms + ticket->age_add});
    // A zero binder of the right size, 32 bytes for SHA-256, holds the place so the encoded
    // lengths are already final.
    psks.binders.push_back(base::Bytes(hash_output_len(ticket->suite->hash), 0));
    ext.pre_shared_key = std::move(psks);
  }
  ext.order_seed = input.hello.extension_order_seed;

  for (const auto& s : provider.cipher_suites) {
    // QUIC connections leave out TLS 1.2 suites and those without QUIC support.
    if (common.quic_mode && !(s.tls13() && s.tls13()->quic)) continue;
    hello.cipher_suites.push_back(s.suite());
  }
  if (offer12) hello.cipher_suites.push_back(CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  hello.compression_methods = {Compression::Null};
  if (auto ech = ech_offer(hello, input, cx.data.ech_outcome, ticket, retry.request != nullptr); !ech) {
    return tls_fail(ech.error());
  }

  // Taken after ech_offer, which may still change the hello, and before hello is moved into the
  // message. The check for unsolicited extensions relies on this list.
  input.hello.sent_extension_types = msgs::client_extensions_present_types(ext);
  if (extension_input.alpn_protocols) input.hello.offered_alpn = *extension_input.alpn_protocols;

  msgs::HandshakeMessagePayload message{std::move(hello)};
  std::optional<tls13::KeySchedule> early;
  if (ticket && input.ech_state && cx.data.ech_outcome == EchOutcome::EchOffered) {
    // The real binder is the inner hello's; the outer one is random.
    early = std::move(input.ech_state->early_key_schedule);
  } else if (ticket) {
    early = tls13::fill_psk_binder(*ticket->suite, ticket->common.secret->get(), transcript.bytes, message);
  }
  if (generator && !common.quic_mode) {
    // The generator sees the hello with 32 zero bytes as session id, so its input has the length
    // of the final one. The chosen id is also stored in input, because the server's echo is later
    // compared with that copy.
    auto& body = std::get<msgs::ClientHelloPayload>(message.body);
    std::array<std::uint8_t, 32> zeros{};
    body.session_id = msgs::SessionId(zeros);
    base::Bytes probe = encode_handshake(message);
    std::array<std::uint8_t, 32> chosen = (*generator)(probe);
    body.session_id = msgs::SessionId(chosen);
    input.session_id = body.session_id;
  }
  generator.reset();
  base::Bytes encoded = encode_handshake(message);

  // The compatibility ChangeCipherSpec of TLS 1.3 goes out ahead of the second hello. The flag
  // keeps it from being sent twice, and QUIC does not use it.
  if (retry.request && !input.compat_ccs_sent && !common.quic_mode) {
    input.compat_ccs_sent = true;
    common.send_msg(msgs::TlsMessage{ProtocolVersion::Tls12, msgs::ChangeCipherSpecPayload{}}, false);
  }
  // Recorded before encoded is moved into the outgoing message; the transcript must hold the very
  // bytes sent.
  transcript.add(encoded);
  // The first hello uses the old record version for servers that are strict about it; after a
  // retry the server is known to speak TLS 1.3.
  ProtocolVersion record_version = retry.request ? ProtocolVersion::Tls12 : ProtocolVersion::Tls10;
  common.send_msg(msgs::TlsMessage{record_version, msgs::HandshakeFlight{std::move(encoded)}}, false);
  // Comes after the hello is queued and recorded: early traffic keys are derived from a transcript
  // that includes it, and early data must follow it on the wire.
  if (early && early_data::enabled(cx.data)) early_data::start(cx, input, *early, transcript.bytes);

  std::optional<msgs::ClientExtensionInput> keep_input;
  // Kept only while a retry can still come, which is what lets ExpectServerHello accept one.
  if (offer13 && !retry.request) keep_input = std::move(extension_input);
  return std::make_unique<ExpectServerHello>(retry.suite, std::move(input), std::move(transcript), std::move(early),
                                             std::move(key_share), std::move(keep_input));
}

}  // namespace zelmio::tls
