#pragma once
// Encrypted ClientHello (ECH, configuration version 0xfe0d) on the client:
// the true ClientHello (the inner hello, with the real server name) is sealed
// with HPKE to the key of an ECH configuration and carried inside an outer
// hello that names only the configuration's public name. The ClientHello
// code (hs.cpp) builds the outer hello and calls ech_build_outer_hello; the
// ServerHello and HelloRetryRequest handlers ask whether the server took the
// inner hello. A GREASE setting sends an outer extension of realistic shape
// and random contents instead, so that real offers do not stand out.
//
// Nothing here talks to the network or keeps global state; one state
// belongs to one connection's handshake and is dropped when the ServerHello
// has been handled.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tls/client/session_cache.h"
#include "tls/crypto/hpke.h"
#include "tls/keys/tls13_key_schedule.h"
#include "tls/msgs/client_hello.h"
#include "tls/msgs/ech.h"
#include "tls/msgs/message.h"
#include "tls/msgs/server_hello.h"
#include "tls/record_layer/common_state.h"
#include "tls/server_name.h"

namespace zelmio::tls {

// ECH enabled with one configuration and the HPKE suite chosen for it.
struct EchEnabled {
  msgs::EchConfig config;
  crypto::HpkeSuite suite;
};

// An outer encrypted_client_hello of the right shape with nothing inside:
// sealed to a placeholder key under this suite.
struct EchGrease {
  crypto::HpkeSuite suite;
  base::Bytes placeholder_public_key;
};

using EchMode = std::variant<EchGrease, EchEnabled>;

// The first configuration of an encoded ECHConfigList (the DNS HTTPS
// record's "ech" value) that we can use: version 0xfe0d, a KEM and one
// symmetric suite we run (the first usable one in the configuration's
// order). A list that does not decode, or is empty, is InvalidConfigList;
// one without a usable configuration is NoCompatibleConfig.
[[nodiscard]] TlsResult<EchEnabled> ech_config_from_list(base::ByteView config_list);

// Placeholder public key bytes for a GREASE setting: a fresh X25519 key.
[[nodiscard]] TlsResult<EchGrease> ech_grease_setting(crypto::HpkeSuite suite, const RandomSource& random);

class EchClientState {
 public:
  EchClientState(DnsName outer, ServerName inner) : outer_name(std::move(outer)), inner_name(std::move(inner)) {}

  // Inner transcript: the inner hellos' handshake bytes (and after a
  // HelloRetryRequest its rolled-up form), kept as bytes until a hash is known.
  base::Bytes inner_transcript;
  bool keep_for_client_auth = false;
  base::Bytes enc;
  // The extension types of the last inner hello.
  std::vector<ExtensionType> sent_extensions;
  DnsName outer_name;
  ServerName inner_name;
  const RandomSource* random = nullptr;
  std::unique_ptr<crypto::HpkeContext> sender;
  msgs::HpkeSymmetricCipherSuite suite;
  std::optional<tls13::KeySchedule> early_key_schedule;
  msgs::Random inner_random;
  bool sni_enabled = true;
  std::uint8_t config_id = 0;
  std::uint8_t maximum_name_length = 0;
  // The first ClientHello carries the encapsulated key; a second one (after
  // a HelloRetryRequest) goes on with the same context and an empty enc.
  bool first_hello_sealed = false;
};

// The state for one connection: HPKE set up to the configuration's key with
// the info "tls ech" 00 and the encoded configuration, and the inner random.
// The set-up's error comes back unchanged; a failing random source gives
// FailedToGetRandomBytes; a configuration of another version is an internal
// error (General).
[[nodiscard]] TlsResult<EchClientState> ech_state_new(const EchEnabled& enabled, const ServerName& inner_name,
                                                      bool client_auth, const RandomSource& random, bool sni_enabled);

// The inner hello derived from the outer hello, encoded with the shared
// extensions compressed and padded to a multiple of 32 bytes: the plaintext
// to seal. Updates the state's sent extensions, inner transcript and (when a
// TLS 1.3 session is resumed) the early key schedule of the inner binder.
[[nodiscard]] base::Bytes ech_encode_inner_hello(EchClientState& state, const msgs::ClientHelloPayload& outer,
                                                 const StoredTls13Ticket* resuming);

// Seals the inner hello into `outer` (being built): the outer hello's
// pre_shared_key offer keeps its shape with random contents, its
// encrypted_client_hello becomes the outer kind carrying the sealed inner
// hello, authenticated over the whole outer hello. `outer` must already
// carry the public name as its server_name.
[[nodiscard]] TlsVoid ech_build_outer_hello(msgs::ClientHelloPayload& outer, EchClientState& state,
                                            const StoredTls13Ticket* resuming);

// The GREASE encrypted_client_hello for `hello` (being built): a real HPKE
// encapsulation to the placeholder key under a random configuration id, and
// a random payload as long as a real inner hello of this connection would be.
[[nodiscard]] TlsResult<msgs::EchOuterHello> ech_grease_extension(const EchGrease& grease,
                                                                  const msgs::ClientHelloPayload& hello,
                                                                  const ServerName& server_name, bool sni_enabled,
                                                                  const RandomSource& random);

// Each binder replaced by as many random bytes; the first failure of the
// random source stops with FailedToGetRandomBytes.
[[nodiscard]] TlsResult<std::vector<base::Bytes>> grease_psk_binders(const std::vector<base::Bytes>& binders,
                                                                     const RandomSource& random);

// After a HelloRetryRequest: the inner transcript becomes one message_hash
// message over the inner hello, then the HelloRetryRequest as received.
void ech_transcript_hrr_update(EchClientState& state, HashAlgorithm hash, base::ByteView hrr_message);

// Whether the server's HelloRetryRequest confirms that it took the inner
// hello. A confirmation of other than 8 bytes queues decode_error and fails
// with IllegalHelloRetryRequestWithInvalidEch; none, or a wrong one, is a
// rejection (false).
[[nodiscard]] TlsResult<bool> ech_confirm_acceptance(const EchClientState& state,
                                                     const msgs::HelloRetryRequestPayload& hrr,
                                                     const Tls13CipherSuite& suite, CommonState& common);

// Whether the ServerHello's random ends in the confirmation computed over
// the inner transcript and the ServerHello (as received) with those 8 bytes
// zeroed.
[[nodiscard]] bool ech_server_hello_accepts(const EchClientState& state, const Tls13CipherSuite& suite,
                                            base::ByteView server_hello_message);

// The confirmation value a server puts in: HKDF-Expand-Label of the
// extracted inner random with `label` over `transcript_hash`, 8 bytes.
std::array<std::uint8_t, 8> ech_confirmation(const Tls13CipherSuite& suite, const msgs::Random& inner_random,
                                             std::string_view label, base::ByteView transcript_hash);

}  // namespace zelmio::tls
