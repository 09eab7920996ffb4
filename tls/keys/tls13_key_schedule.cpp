/*
 * Carries the TLS 1.3 key derivation from the first secret to installed record ciphers. A
 * KeySchedule holds one current secret; labelled expansions read secrets out of it, and each input
 * replaces it with an extraction salted from the old one. Secrets of a stage must therefore be
 * derived before the next input. The free functions turn such secrets into keys, IVs, Finished
 * values and exported material, and key updates step the stored traffic secrets forward, sending
 * with the client's and receiving with the server's.
 */
#include "tls/keys/tls13_key_schedule.h"

#include <array>
#include <cstdlib>

namespace zelmio::tls::tls13 {

// The prefix "tls13 " is left out because hkdf_expand_label_into adds it.
std::string_view secret_label(SecretKind kind) {
  switch (kind) {
    case SecretKind::ResumptionPskBinderKey: return "res binder";
    case SecretKind::ClientEarlyTrafficSecret: return "c e traffic";
    case SecretKind::ClientHandshakeTrafficSecret: return "c hs traffic";
    case SecretKind::ServerHandshakeTrafficSecret: return "s hs traffic";
    case SecretKind::ClientApplicationTrafficSecret: return "c ap traffic";
    case SecretKind::ServerApplicationTrafficSecret: return "s ap traffic";
    case SecretKind::ExporterMasterSecret: return "exp master";
    case SecretKind::ResumptionMasterSecret: return "res master";
    case SecretKind::DerivedSecret: return "derived";
  }
  std::abort();
}

// Names follow the NSS key log format; the binder key, the resumption secret and the internal
// derived secret have no entry and yield nullopt.
std::optional<std::string_view> key_log_label(SecretKind kind) {
  switch (kind) {
    case SecretKind::ClientEarlyTrafficSecret: return "CLIENT_EARLY_TRAFFIC_SECRET";
    case SecretKind::ClientHandshakeTrafficSecret: return "CLIENT_HANDSHAKE_TRAFFIC_SECRET";
    case SecretKind::ServerHandshakeTrafficSecret: return "SERVER_HANDSHAKE_TRAFFIC_SECRET";
    case SecretKind::ClientApplicationTrafficSecret: return "CLIENT_TRAFFIC_SECRET_0";
    case SecretKind::ServerApplicationTrafficSecret: return "SERVER_TRAFFIC_SECRET_0";
    case SecretKind::ExporterMasterSecret: return "EXPORTER_SECRET";
    default: return std::nullopt;
  }
}

std::expected<void, OutputLengthError> hkdf_expand_label_into(const PrkExpander& expander, std::string_view label,
                                                              base::ByteView context, std::span<std::uint8_t> out) {
  // The info is a two-byte output length, then label and context, each behind a one-byte length.
  // For "key" and 16 output bytes with no context it is 00 10, 09, "tls13 key", 00.
  std::array<std::uint8_t, 2> length = {static_cast<std::uint8_t>(out.size() >> 8),
                                        static_cast<std::uint8_t>(out.size())};
  auto label_len = static_cast<std::uint8_t>(6 + label.size());
  auto context_len = static_cast<std::uint8_t>(context.size());
  base::ByteView info[] = {length, base::ByteView(&label_len, 1), base::as_bytes("tls13 "), base::as_bytes(label),
                           base::ByteView(&context_len, 1), context};
  return expander.expand_into(info, out);
}

HashBlock hkdf_expand_label_block(const PrkExpander& expander, std::string_view label, base::ByteView context) {
  // One hash length is far within HKDF's maximum of 255, so the result can be ignored.
  HashBlock out(expander.expander_hash_length());
  (void)hkdf_expand_label_into(expander, label, context, out.span());
  return out;
}

KeySchedule KeySchedule::from_psk(const Tls13CipherSuite& suite, base::ByteView psk) {
  return KeySchedule(suite, suite.hkdf->hkdf_extract_secret(std::nullopt, psk));
}

KeySchedule KeySchedule::without_psk(const Tls13CipherSuite& suite) {
  return KeySchedule(suite, suite.hkdf->hkdf_extract_zero(std::nullopt));
}

// For secrets that depend on no messages: the context is the hash of an empty input, not an empty
// context.
HashBlock KeySchedule::hkdf_expand_label(SecretKind kind) const {
  return derive(kind, hash_of_empty(suite_->hash).view());
}

HashBlock KeySchedule::derive(SecretKind kind, base::ByteView transcript_hash) const {
  return hkdf_expand_label_block(*current_, secret_label(kind), transcript_hash);
}

void KeySchedule::input_secret(base::ByteView secret) {
  // The salt has to come from the old secret, before current_ is replaced.
  HashBlock salt = hkdf_expand_label(SecretKind::DerivedSecret);
  current_ = suite_->hkdf->hkdf_extract_secret(salt.view(), secret);
}

TlsVoid KeySchedule::input_from_key_exchange(std::unique_ptr<ActiveKeyExchange> kx, base::ByteView peer) {
  HashBlock salt = hkdf_expand_label(SecretKind::DerivedSecret);
  auto next = suite_->hkdf->hkdf_extract_kx(salt.view(), std::move(kx), peer);
  // On failure current_ still holds the earlier stage, but the key exchange object has been used
  // up.
  if (!next) return tls_fail(next.error());
  current_ = std::move(*next);
  return {};
}

void KeySchedule::input_empty() {
  HashBlock salt = hkdf_expand_label(SecretKind::DerivedSecret);
  current_ = suite_->hkdf->hkdf_extract_zero(salt.view());
}

KeyAndIv derive_traffic_key_and_iv(const HkdfAlgorithm& hkdf, const HashBlock& secret, std::size_t key_len) {
  if (key_len > 32) std::abort();
  auto expander = hkdf.hkdf_from_okm(secret);
  KeyAndIv out;
  out.key = AeadKey(key_len);
  (void)hkdf_expand_label_into(*expander, "key", {}, out.key.span());
  (void)hkdf_expand_label_into(*expander, "iv", {}, out.iv.bytes);
  return out;
}

std::unique_ptr<RecordDecrypter> derive_traffic_secret(const Tls13CipherSuite& suite, const HashBlock& secret) {
  auto k = derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
  return suite.aead->aead_decrypter(k.key, k.iv);
}

void tls13_install_encrypter(const Tls13CipherSuite& suite, const HashBlock& secret, RecordLayer& records) {
  auto k = derive_traffic_key_and_iv(*suite.hkdf, secret, suite.aead->key_len());
  // Active at once, so the next record written uses the new key.
  records.set_encrypter(suite.aead->aead_encrypter(k.key, k.iv), suite.confidentiality_limit, DirectionState::Active);
}

void tls13_install_decrypter(const Tls13CipherSuite& suite, const HashBlock& secret, RecordLayer& records) {
  records.set_decrypter(derive_traffic_secret(suite, secret), DirectionState::Active);
}

// Also computes PSK binders, with the binder key as the base secret.
HashBlock tls13_sign_finished(const Tls13CipherSuite& suite, const HashBlock& base_secret,
                              base::ByteView transcript_hash) {
  auto expander = suite.hkdf->hkdf_from_okm(base_secret);
  HashBlock finished_key = hkdf_expand_label_block(*expander, "finished", {});
  return suite.hkdf->hkdf_hmac_sign(finished_key, transcript_hash);
}

HashBlock traffic_key_update(TrafficSecrets& secrets, Side side) {
  HashBlock& current = side == Side::Client ? secrets.client : secrets.server;
  auto expander = secrets.suite->hkdf->hkdf_from_okm(current);
  // Overwrites the stored secret, so each call moves one generation on; an extra call would put
  // the side out of step with its peer.
  current = hkdf_expand_label_block(*expander, "traffic upd", {});
  return current;
}

void tls13_update_encrypter(TrafficSecrets& secrets, CommonState& common) {
  HashBlock next = traffic_key_update(secrets, Side::Client);
  msgs::HandshakeMessagePayload key_update{msgs::KeyUpdateBody{KeyUpdateRequest::UpdateNotRequested}};
  base::Bytes encoded;
  msgs::handshake_message_encode(key_update, encoded);
  // The KeyUpdate must go out under the old key, since the peer changes keys only after reading
  // it. It is therefore sealed before the new encrypter is installed, and kept as a finished
  // record for later sending.
  auto record = common.records.encrypter->encrypt_record(
      PlainFragment{ContentType::Handshake, ProtocolVersion::Tls13, base::ByteView(encoded)}, common.records.write_seq++);
  if (!record) std::abort();
  common.pending_key_update_record = encode_outbound_record(std::move(*record));
  tls13_install_encrypter(*secrets.suite, next, common.records);
}

void tls13_update_decrypter(TrafficSecrets& secrets, CommonState& common) {
  HashBlock next = traffic_key_update(secrets, Side::Server);
  tls13_install_decrypter(*secrets.suite, next, common.records);
}

TlsVoid export_keying_material(const TrafficSecrets& secrets, std::span<std::uint8_t> out, base::ByteView label,
                               std::optional<base::ByteView> context) {
  HashAlgorithm hash = secrets.suite->hash;
  auto exporter = secrets.suite->hkdf->hkdf_from_okm(secrets.exporter);
  HashBlock empty = hash_of_empty(hash);
  HashBlock first = hkdf_expand_label_block(*exporter, base::as_text(label), empty.view());
  // An absent context and an empty one hash alike and so export the same bytes.
  HashBlock context_hash = hash_once(hash, context.value_or(base::ByteView{}));
  auto expander = secrets.suite->hkdf->hkdf_from_okm(first);
  // Fails when out is longer than 255 hash lengths, 8160 bytes for SHA-256.
  if (!hkdf_expand_label_into(*expander, "exporter", context_hash.view(), out)) {
    return tls_fail(TlsError::general("exporting too much"));
  }
  return {};
}

KeySchedule fill_psk_binder(const Tls13CipherSuite& suite, base::ByteView psk, base::ByteView transcript_so_far,
                            msgs::HandshakeMessagePayload& client_hello) {
  auto& hello = std::get<msgs::ClientHelloPayload>(client_hello.body);
  auto& offer = hello.extensions->pre_shared_key;
  base::Bytes encoded;
  // The binders must already have their final lengths here, because the length fields hashed below
  // cover them.
  msgs::handshake_message_encode(client_hello, encoded);
  std::size_t binders_len = 0;
  if (offer) {
    // The binder list ends the encoded hello, so it can be cut off the tail: a two-byte list
    // length plus one length byte and the value for each binder. One 32-byte binder makes 2 + 1 +
    // 32 = 35.
    binders_len = 2;
    for (const auto& b : offer->binders) binders_len += 1 + b.size();
  }
  HashContext transcript(suite.hash);
  transcript.update(transcript_so_far);
  transcript.update(base::ByteView(encoded).first(encoded.size() - binders_len));
  HashBlock handshake_hash = transcript.current();
  KeySchedule early = KeySchedule::from_psk(suite, psk);
  HashBlock binder_key = early.hkdf_expand_label(SecretKind::ResumptionPskBinderKey);
  HashBlock binder = tls13_sign_finished(suite, binder_key, handshake_hash.view());
  if (offer && !offer->binders.empty()) {
    auto view = binder.view();
    offer->binders[0].assign(view.begin(), view.end());
  }
  // The schedule is returned in its early stage, so secrets of that stage can be derived without
  // extracting the PSK again.
  return early;
}

}  // namespace zelmio::tls::tls13
