/*
 * Hides the real ClientHello inside an outer one and later works out whether the server opened it.
 * ech_state_for sets up the state of a connection, and ech_offer then seals an inner hello, makes
 * a GREASE extension or repeats the previous extension, depending on the configuration and the
 * outcome so far. The sealing context, inner random and inner transcript live in EchClientState
 * and carry over from the first hello to a second. After a HelloRetryRequest,
 * ech_confirm_acceptance has to read the inner transcript before ech_transcript_hrr_update rolls
 * it up, and the second inner hello is appended after that.
 */
#include "tls/client/ech.h"

#include <algorithm>
#include <cstdlib>

#include "base/bytes.h"
#include "tls/client/hs.h"
#include "tls/msgs/handshake.h"

namespace zelmio::tls {

namespace {

using ET = ExtensionType;

// The AEADs that HPKE defines for sealing all add a 16-byte tag, so the payload's length is known
// before anything is sealed.
constexpr std::size_t kAeadTagLen = 16;
// Counted from the start of the handshake message, not of its body: the confirmation is bytes 30
// to 37, the last eight of the 32-byte random.
constexpr std::size_t kConfirmationOffset = 4 + 2 + 24;  // header, version, random bytes 0..23
constexpr std::size_t kConfirmationLen = 8;

// An export-only suite can derive secrets but cannot seal, so it is refused even where Hpke::find
// would know it.
bool usable_symmetric(const crypto::HpkeSuite& suite) {
  return suite.sym.aead_id != HpkeAead::EXPORT_ONLY && crypto::Hpke::find(suite).has_value();
}

// Shared outer extensions are left to the server to copy from the outer
// hello; these never travel inside.
bool compressed_type(ET type) {
  // A type outside this list is sent in full inside the inner hello. pre_shared_key has to stay
  // out of it: the outer copy is overwritten with random bytes, so the server could not restore
  // the real offer from there.
  switch (type) {
    case ET::StatusRequest:
    case ET::EllipticCurves:
    case ET::SignatureAlgorithms:
    case ET::ALProtocolNegotiation:
    case ET::SupportedVersions:
    case ET::Cookie:
    case ET::PSKKeyExchangeModes:
    case ET::SignatureAlgorithmsCert:
    case ET::KeyShare: return true;
    default: return false;
  }
}

// The first three matter only to TLS 1.2, which an inner hello does not offer.
bool left_out_of_inner(ET type) {
  switch (type) {
    case ET::ExtendedMasterSecret:
    case ET::SessionTicket:
    case ET::ECPointFormats:
    // Set by the inner hello's own rules, never copied.
    case ET::ServerName:
    case ET::EncryptedClientHello:
    case ET::EncryptedClientHelloOuterExtensions: return true;
    default: return false;
  }
}

// Builds the synthetic message that stands for the first ClientHello once a retry has come. The
// length field is three bytes and a hash fits in the last: with SHA-256 the result is the type, 0,
// 0, 32 and the 32 hash bytes, 36 in all.
base::Bytes message_hash_of(HashAlgorithm hash, base::ByteView transcript) {
  HashBlock h = hash_once(hash, transcript);
  base::Bytes out{code_of(HandshakeType::MessageHash), 0, 0, static_cast<std::uint8_t>(h.size())};
  out.insert(out.end(), h.view().begin(), h.view().end());
  return out;
}

bool fill(const RandomSource& random, std::span<std::uint8_t> out) { return random.fill_random(out); }

}  // namespace

TlsResult<EchEnabled> ech_config_from_list(base::ByteView config_list) {
  msgs::ByteReader reader(config_list);
  auto list = msgs::ech_config_list_read(reader);
  // Bytes left over after the list refuse the whole of it, even if a usable configuration came
  // first.
  if (!list || !reader.expect_empty("EchConfigList") || list->empty()) {
    return tls_fail(TlsError::invalid_encrypted_client_hello(EchFailure::InvalidConfigList));
  }
  for (const auto& config : *list) {
    const auto* contents = std::get_if<msgs::EchConfigContents>(&config.contents);
    // An unknown version is passed over rather than refused, so a list may mix newer
    // configurations with ones usable here.
    if (config.version != EchVersion::V18 || contents == nullptr) continue;
    // A configuration with a mandatory extension (high bit of its type set)
    // we do not understand must not be used.
    bool mandatory = std::any_of(contents->extensions.begin(), contents->extensions.end(),
                                 [](const msgs::EchConfigExtension& e) { return (code_of(e.type) & 0x8000) != 0; });
    if (mandatory) continue;
    for (const auto& sym : contents->key_config.symmetric_cipher_suites) {
      crypto::HpkeSuite suite{contents->key_config.kem_id, sym};
      if (usable_symmetric(suite)) return EchEnabled{config, suite};
    }
  }
  return tls_fail(TlsError::invalid_encrypted_client_hello(EchFailure::NoCompatibleConfig));
}

TlsResult<EchGrease> ech_grease_setting(crypto::HpkeSuite suite, const RandomSource& random) {
  if (!usable_symmetric(suite)) return tls_fail(TlsError::general("GREASE ECH needs an HPKE suite with an AEAD"));
  // The suite check above is what allows find's result to be dereferenced. The private half of the
  // pair goes away with it on return, and the setting keeps just the public key.
  auto pair = crypto::Hpke::find(suite)->generate_key_pair(random);
  if (!pair) return tls_fail(pair.error());
  return EchGrease{suite, std::move(pair->public_key)};
}

TlsResult<EchClientState> ech_state_new(const EchEnabled& enabled, const ServerName& inner_name, bool client_auth,
                                        const RandomSource& random, bool sni_enabled) {
  const auto* contents = std::get_if<msgs::EchConfigContents>(&enabled.config.contents);
  if (enabled.config.version != EchVersion::V18 || contents == nullptr) {
    return tls_fail(TlsError::general("ECH configuration of an unknown version"));
  }
  auto hpke = crypto::Hpke::find(enabled.suite);
  if (!hpke) return tls_fail(TlsError::general("ECH configuration's HPKE suite is not supported"));
  base::Bytes info;
  info.reserve(128);
  auto label = base::as_bytes("tls ech");
  info.insert(info.end(), label.begin(), label.end());
  // The zero byte separates the label from the configuration. The server has to build the
  // identical info, or its HPKE context will not open what this one seals.
  info.push_back(0);
  msgs::ech_config_encode(enabled.config, info);
  auto sealer = hpke->setup_sealer(info, contents->key_config.public_key, random);
  if (!sealer) return tls_fail(sealer.error());

  EchClientState state(contents->public_name, inner_name);
  if (!fill(random, state.inner_random.bytes)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  state.keep_for_client_auth = client_auth;
  state.enc = std::move(sealer->enc);
  // Just the address is kept, so the random source must outlive the state; ech_build_outer_hello
  // draws from it later.
  state.random = &random;
  state.sender = std::move(sealer->context);
  state.suite = enabled.suite.sym;
  state.sni_enabled = sni_enabled;
  state.config_id = contents->key_config.config_id;
  state.maximum_name_length = contents->maximum_name_length;
  return state;
}

base::Bytes ech_encode_inner_hello(EchClientState& state, const msgs::ClientHelloPayload& outer,
                                   const StoredTls13Ticket* resuming) {
  msgs::ClientHelloPayload inner;
  inner.client_version = outer.client_version;
  // The full session id is needed for the transcript, although the encoding that gets sealed
  // leaves it empty.
  inner.session_id = outer.session_id;
  inner.compression_methods = outer.compression_methods;
  inner.random = state.inner_random;
  for (auto suite : outer.cipher_suites) {
    // The renegotiation signal concerns TLS 1.2 and earlier, so the inner hello drops it.
    if (suite != CipherSuite::TLS_EMPTY_RENEGOTIATION_INFO_SCSV) inner.cipher_suites.push_back(suite);
  }
  auto& ext = *inner.extensions;
  // Sharing the seed keeps both hellos in the same extension order, which the list of compressed
  // types relies on: the server looks them up in the outer hello in that order.
  ext.order_seed = outer.extensions->order_seed;
  ext.encrypted_client_hello = msgs::EchInnerMarker{};

  std::vector<ET> compressed;
  for (ET type : msgs::client_extensions_order(*outer.extensions)) {
    if (left_out_of_inner(type)) continue;
    msgs::client_extensions_copy_one(ext, *outer.extensions, type);
    if (compressed_type(type)) compressed.push_back(type);
  }
  const auto* dns = std::get_if<DnsName>(&state.inner_name.value);
  if (state.sni_enabled && dns != nullptr) ext.server_name = msgs::trim_sni_trailing_dot(*dns);
  // The server puts the copied extensions back at one spot, so they must also stand together in
  // the full inner hello, or the two transcripts would differ. This copy is taken before the list
  // is moved into the encoding below.
  ext.contiguous_types = compressed;
  state.sent_extensions = msgs::client_extensions_present_types(ext);

  msgs::HandshakeMessagePayload message{std::move(inner)};
  // Cleared first so that a second hello without resumption does not keep the schedule of the
  // first.
  state.early_key_schedule.reset();
  // The real binder covers the earlier inner transcript and this hello, so it is computed once the
  // extensions are final and before either encoding is made.
  if (resuming && resuming->common.secret && ext.pre_shared_key) {
    state.early_key_schedule =
        tls13::fill_psk_binder(*resuming->suite, base::view(*resuming->common.secret), state.inner_transcript,
                               message);
  }
  const auto& body = std::get<msgs::ClientHelloPayload>(message.body);
  base::Bytes encoded;
  msgs::client_hello_payload_encode(body, encoded, msgs::HelloEncoding::ech_inner_hello(std::move(compressed)));

  // A maximum of 0 means the configuration states none, and 255 is assumed.
  std::size_t limit = state.maximum_name_length == 0 ? 255 : state.maximum_name_length;
  // Without a DNS name the padding also covers the nine bytes of framing a server_name extension
  // would have had, so an IP address does not show by its length.
  std::size_t name_padding = limit + 9;
  // Pads the name up to the limit: 11 characters under 255 get 244 bytes. A name longer than the
  // limit gets 0, as the unsigned subtraction would wrap.
  if (dns != nullptr) name_padding = limit > dns->text().size() ? limit - dns->text().size() : 0;
  encoded.resize(encoded.size() + name_padding, 0);
  // Rounds up to a multiple of 32: 100 bytes give 31 - (99 % 32) = 28 more, making 128, while 128
  // bytes give 31 - 31 = 0.
  encoded.resize(encoded.size() + 31 - ((encoded.size() - 1) % 32), 0);

  // Appended last, because the binder above must see the transcript without this hello. The
  // uncompressed form goes in, since that is what the server hashes after restoring it.
  msgs::handshake_message_encode(message, state.inner_transcript);
  return encoded;
}

TlsResult<std::vector<base::Bytes>> grease_psk_binders(const std::vector<base::Bytes>& binders,
                                                       const RandomSource& random) {
  std::vector<base::Bytes> out;
  out.reserve(binders.size());
  for (const auto& b : binders) {
    // Equal lengths keep the size of the outer hello as it was.
    base::Bytes fresh(b.size());
    if (!fill(random, fresh)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
    out.push_back(std::move(fresh));
  }
  return out;
}

TlsVoid ech_build_outer_hello(msgs::ClientHelloPayload& outer, EchClientState& state,
                              const StoredTls13Ticket* resuming) {
  // The inner hello copies the real pre-shared-key offer from the outer one, so it must be built
  // before that offer is overwritten below.
  base::Bytes inner = ech_encode_inner_hello(state, outer, resuming);
  auto& ext = *outer.extensions;
  if (ext.pre_shared_key) {
    // The outer offer keeps the shape of the real one and nothing of it.
    for (auto& identity : ext.pre_shared_key->identities) {
      std::array<std::uint8_t, 4> age{};
      if (!fill(*state.random, identity.identity) || !fill(*state.random, age)) {
        return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
      }
      identity.obfuscated_ticket_age = static_cast<std::uint32_t>(age[0]) << 24 |
                                       static_cast<std::uint32_t>(age[1]) << 16 |
                                       static_cast<std::uint32_t>(age[2]) << 8 | age[3];
    }
    auto binders = grease_psk_binders(ext.pre_shared_key->binders, *state.random);
    if (!binders) return tls_fail(binders.error());
    ext.pre_shared_key->binders = std::move(*binders);
  }
  msgs::EchOuterHello offer;
  offer.cipher_suite = state.suite;
  offer.config_id = state.config_id;
  // The server keeps its HPKE context from the first hello, so a second one sends an empty enc.
  if (!state.first_hello_sealed) offer.enc = state.enc;
  // The zeros must be as many as the sealed bytes that replace them, otherwise the length fields
  // in the associated data would not match those of the hello sent.
  offer.payload.assign(inner.size() + kAeadTagLen, 0);
  ext.encrypted_client_hello = offer;
  // The whole outer hello, with zeros where the payload goes, is the
  // associated data: nothing of it can be changed without the server noticing.
  base::Bytes aad;
  msgs::client_hello_payload_encode(outer, aad);
  // Sealing advances the context's sequence number, so hellos must be sealed in the order they are
  // sent.
  auto sealed = state.sender->seal(aad, inner);
  // Wiped before the result is looked at, so the plaintext is cleared on failure too.
  base::secure_zero(inner);
  if (!sealed) return tls_fail(sealed.error());
  std::get<msgs::EchOuterHello>(*ext.encrypted_client_hello).payload = std::move(*sealed);
  state.first_hello_sealed = true;
  return {};
}

TlsResult<msgs::EchOuterHello> ech_grease_extension(const EchGrease& grease, const msgs::ClientHelloPayload& hello,
                                                    const ServerName& server_name, bool sni_enabled,
                                                    const RandomSource& random) {
  if (grease.suite.sym.aead_id == HpkeAead::EXPORT_ONLY) {
    return tls_fail(TlsError::general("GREASE ECH needs an HPKE suite with an AEAD"));
  }
  std::uint8_t config_id = 0;
  if (!fill(random, std::span<std::uint8_t>(&config_id, 1))) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  // The maximum name length of 0 makes the padding count from 255. The public name is just a
  // filler and does not reach the returned extension.
  msgs::EchConfigContents contents{
      msgs::HpkeKeyConfig{config_id, grease.suite.kem, grease.placeholder_public_key, {grease.suite.sym}}, 0,
      *DnsName::parse("filler"), {}};
  EchEnabled placeholder{msgs::EchConfig{EchVersion::V18, std::move(contents)}, grease.suite};
  auto state = ech_state_new(placeholder, server_name, false, random, sni_enabled);
  if (!state) return tls_fail(state.error());
  // Encoded for its length alone; this state and its transcript are discarded. No ticket is
  // passed, so no binder is computed, though a pre-shared-key offer in the hello still counts
  // towards the size.
  std::size_t inner_len = ech_encode_inner_hello(*state, hello, nullptr).size();
  msgs::EchOuterHello offer;
  offer.cipher_suite = grease.suite.sym;
  offer.config_id = config_id;
  offer.enc = std::move(state->enc);
  offer.payload.resize(inner_len + kAeadTagLen);
  if (!fill(random, offer.payload)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  return offer;
}

void ech_transcript_hrr_update(EchClientState& state, HashAlgorithm hash, base::ByteView hrr_message) {
  // The hash to use is known once the server has picked a suite, which is why the transcript was
  // kept as bytes until now.
  base::Bytes rolled = message_hash_of(hash, state.inner_transcript);
  rolled.insert(rolled.end(), hrr_message.begin(), hrr_message.end());
  base::secure_zero(state.inner_transcript);
  state.inner_transcript = std::move(rolled);
}

std::array<std::uint8_t, 8> ech_confirmation(const Tls13CipherSuite& suite, const msgs::Random& inner_random,
                                             std::string_view label, base::ByteView transcript_hash) {
  // The outer hello does not show the inner random, so a server that computes this value must have
  // opened the inner hello.
  auto expander = suite.hkdf->hkdf_extract_secret(std::nullopt, inner_random.bytes);
  std::array<std::uint8_t, 8> out{};
  // Eight bytes are always within what HKDF can give.
  if (!tls13::hkdf_expand_label_into(*expander, label, transcript_hash, out)) std::abort();
  return out;
}

TlsResult<bool> ech_confirm_acceptance(const EchClientState& state, const msgs::HelloRetryRequestPayload& hrr,
                                       const Tls13CipherSuite& suite, CommonState& common) {
  const auto& confirmation = hrr.extensions.encrypted_client_hello;
  if (!confirmation) return false;
  if (confirmation->size() != kConfirmationLen) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::DecodeError, TlsError::peer_misbehaved(PeerMisbehaved::IllegalHelloRetryRequestWithInvalidEch)));
  }
  // Works on a copy, leaving the state for ech_transcript_hrr_update to roll up. Called after
  // that, it would hash a transcript already rolled up and find no match.
  base::Bytes transcript = message_hash_of(suite.hash, state.inner_transcript);
  // The retry is encoded anew in its confirmation form, because the server cannot hash a
  // confirmation value it has yet to compute.
  msgs::handshake_message_encode(msgs::HandshakeMessagePayload{hrr}, transcript,
                                 msgs::HelloEncoding::ech_confirmation());
  HashBlock h = hash_once(suite.hash, transcript);
  auto expected = ech_confirmation(suite, state.inner_random, "hrr ech accept confirmation", h.view());
  return base::equal_in_constant_time(expected, *confirmation);
}

bool ech_server_hello_accepts(const EchClientState& state, const Tls13CipherSuite& suite,
                              base::ByteView server_hello_message) {
  // 30 + 8 = 38 bytes are needed, and a shorter message counts as a rejection instead of being
  // read past its end.
  if (server_hello_message.size() < kConfirmationOffset + kConfirmationLen) return false;
  base::Bytes transcript = state.inner_transcript;
  std::size_t at = transcript.size();
  transcript.insert(transcript.end(), server_hello_message.begin(), server_hello_message.end());
  // Offsets count from where the ServerHello starts in the joined bytes: after 300 bytes of
  // transcript, bytes 330 to 337 are zeroed.
  std::fill_n(transcript.begin() + static_cast<std::ptrdiff_t>(at + kConfirmationOffset), kConfirmationLen, 0);
  HashBlock h = hash_once(suite.hash, transcript);
  base::secure_zero(transcript);
  // The label differs from the retry's, so a confirmation made for one message does not pass for
  // the other.
  auto expected = ech_confirmation(suite, state.inner_random, "ech accept confirmation", h.view());
  return base::equal_in_constant_time(expected, server_hello_message.subspan(kConfirmationOffset, kConfirmationLen));
}

TlsResult<std::unique_ptr<EchClientState>> ech_state_for(const ClientConfig& config, const ServerName& server_name) {
  const auto* enabled = config.ech_setting ? std::get_if<EchEnabled>(&*config.ech_setting) : nullptr;
  // A null pointer here is success: ECH is off, or a GREASE setting is in use, which needs no
  // lasting state.
  if (enabled == nullptr) return nullptr;
  // Falling back to TLS 1.2 would send the true name in the clear.
  if (!config.supports_version(ProtocolVersion::Tls13)) {
    return tls_fail(TlsError::general("encrypted ClientHello needs TLS 1.3"));
  }
  auto state = ech_state_new(*enabled, server_name, config.client_cert_resolver->has_client_cert(),
                             *config.crypto_provider->secure_random, config.send_sni);
  if (!state) return tls_fail(state.error());
  return std::make_unique<EchClientState>(std::move(*state));
}

TlsVoid ech_offer(msgs::ClientHelloPayload& hello, HelloInput& input, EchOutcome& outcome,
                  const StoredTls13Ticket* ticket, bool answering_retry) {
  const ClientConfig& config = *input.config;
  auto& ext = *hello.extensions;
  // A retry that follows GREASE or a rejected offer repeats the earlier extension unchanged. The
  // outcome then matches neither branch below, so nothing replaces it.
  if (answering_retry && (outcome == EchOutcome::EchGreaseSent || outcome == EchOutcome::EchRejected) &&
      input.prev_ech_extension) {
    ext.encrypted_client_hello = std::move(*input.prev_ech_extension);
    input.prev_ech_extension.reset();
  }
  const auto* grease = config.ech_setting ? std::get_if<EchGrease>(&*config.ech_setting) : nullptr;
  if (grease != nullptr && outcome == EchOutcome::EchNotOffered) {
    auto offer = ech_grease_extension(*grease, hello, input.server_name, config.send_sni,
                                      *config.crypto_provider->secure_random);
    if (!offer) return tls_fail(offer.error());
    // Kept as a copy for a possible retry, since the extension itself moves into the hello.
    input.prev_ech_extension = *offer;
    ext.encrypted_client_hello = std::move(*offer);
    outcome = EchOutcome::EchGreaseSent;
  } else if (input.ech_state && (outcome == EchOutcome::EchNotOffered || outcome == EchOutcome::EchOffered)) {
    // Reached for the first hello and again after a retry while the outcome is still EchOffered;
    // the second pass seals a new inner hello with the same context.
    auto built = ech_build_outer_hello(hello, *input.ech_state, ticket);
    if (!built) return tls_fail(built.error());
    input.prev_ech_extension = std::get<msgs::EchOuterHello>(*ext.encrypted_client_hello);
    outcome = EchOutcome::EchOffered;
  }
  return {};
}

}  // namespace zelmio::tls
