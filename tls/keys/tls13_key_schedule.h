#pragma once
// The TLS 1.3 key schedule of the client (RFC 8446 section 7): the named
// secrets, HKDF-Expand-Label, record keys from traffic secrets and their
// installation in the record layer, Finished MACs, key updates, the exporter
// and the PSK binder. The handshake states drive it through the stages
// early -> handshake -> traffic; every secret buffer is wiped when dropped.

#include <memory>
#include <optional>
#include <string_view>

#include "tls/crypto/crypto.h"
#include "tls/msgs/handshake.h"
#include "tls/record_layer/common_state.h"

namespace zelmio::tls::tls13 {

enum class SecretKind : std::uint8_t {
  ResumptionPskBinderKey,
  ClientEarlyTrafficSecret,
  ClientHandshakeTrafficSecret,
  ServerHandshakeTrafficSecret,
  ClientApplicationTrafficSecret,
  ServerApplicationTrafficSecret,
  ExporterMasterSecret,
  ResumptionMasterSecret,
  DerivedSecret,
};

std::string_view secret_label(SecretKind kind);
// The NSS key-log label, for the kinds that have one.
std::optional<std::string_view> key_log_label(SecretKind kind);

// HKDF-Expand-Label(secret, "tls13 " + label, context, out.size()); the info
// reaches the expander as its six pieces, never joined.
[[nodiscard]] std::expected<void, OutputLengthError> hkdf_expand_label_into(const PrkExpander& expander, std::string_view label,
                                                              base::ByteView context, std::span<std::uint8_t> out);
HashBlock hkdf_expand_label_block(const PrkExpander& expander, std::string_view label, base::ByteView context);

class KeySchedule {
 public:
  // The early secret from a PSK, or from zeros when there is none.
  static KeySchedule from_psk(const Tls13CipherSuite& suite, base::ByteView psk);
  static KeySchedule without_psk(const Tls13CipherSuite& suite);

  const Tls13CipherSuite& suite() const { return *suite_; }
  // Derive-Secret with the hash of the empty transcript (binder key, "derived").
  HashBlock hkdf_expand_label(SecretKind kind) const;
  // Derive-Secret with a transcript hash.
  HashBlock derive(SecretKind kind, base::ByteView transcript_hash) const;

  // Next stage: salt = Derive-Secret(current, "derived", ""), then extract
  // the shared secret (handshake) or zeros (master).
  void input_secret(base::ByteView secret);
  [[nodiscard]] TlsVoid input_from_key_exchange(std::unique_ptr<ActiveKeyExchange> kx, base::ByteView peer_public_key);
  void input_empty();

 private:
  KeySchedule(const Tls13CipherSuite& suite, std::unique_ptr<PrkExpander> current)
      : suite_(&suite), current_(std::move(current)) {}
  const Tls13CipherSuite* suite_;
  std::unique_ptr<PrkExpander> current_;
};

struct KeyAndIv {
  AeadKey key;
  Iv iv;
};

// The record key ("key", AEAD key length) and IV ("iv", 12 bytes).
KeyAndIv derive_traffic_key_and_iv(const HkdfAlgorithm& hkdf, const HashBlock& secret, std::size_t key_len);
std::unique_ptr<RecordDecrypter> derive_traffic_secret(const Tls13CipherSuite& suite, const HashBlock& secret);
// Installs an active encrypter for the secret; write_seq restarts at 0.
void tls13_install_encrypter(const Tls13CipherSuite& suite, const HashBlock& secret, RecordLayer& records);
// Installs an active decrypter for the secret; read_seq restarts at 0.
void tls13_install_decrypter(const Tls13CipherSuite& suite, const HashBlock& secret, RecordLayer& records);
// HMAC(finished_key(base secret), transcript hash).
HashBlock tls13_sign_finished(const Tls13CipherSuite& suite, const HashBlock& base_secret,
                              base::ByteView transcript_hash);

enum class Side : std::uint8_t { Client, Server };

// The traffic stage: both application secrets and the exporter secret.
struct TrafficSecrets {
  const Tls13CipherSuite* suite = nullptr;
  HashBlock client;
  HashBlock server;
  HashBlock exporter;
};

// Moves one side's secret a step ("traffic upd"); returns a copy of it.
HashBlock traffic_key_update(TrafficSecrets& secrets, Side side);
// Our sending keys move on: a KeyUpdate (update_not_requested) is protected
// with the old keys and kept as the pending key-update record, then the new
// encrypter is installed.
void tls13_update_encrypter(TrafficSecrets& secrets, CommonState& common);
void tls13_update_decrypter(TrafficSecrets& secrets, CommonState& common);
// RFC 8446 section 7.5; "exporting too much" beyond 255 hash lengths.
[[nodiscard]] TlsVoid export_keying_material(const TrafficSecrets& secrets, std::span<std::uint8_t> out, base::ByteView label,
                               std::optional<base::ByteView> context);

// Computes the binder of the ClientHello's one PSK offer over the transcript
// so far and the hello up to its binders, and writes it into the offer. The
// offer's placeholder binder must already have the hash length. Returns the
// early key schedule made from the PSK.
KeySchedule fill_psk_binder(const Tls13CipherSuite& suite, base::ByteView psk, base::ByteView transcript_so_far,
                            msgs::HandshakeMessagePayload& client_hello);

}  // namespace zelmio::tls::tls13
