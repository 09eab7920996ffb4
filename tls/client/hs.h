#pragma once
// The client handshake up to the server's first answer: what the ClientHello
// offers and how it is sent (emit_client_hello, with the session-id hook),
// the transcript before and after the suite is known, and the state that
// waits for a ServerHello or a HelloRetryRequest and decides between the
// TLS 1.3 and the TLS 1.2 handshake.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tls/client/config.h"
#include "tls/client/ech.h"
#include "tls/client/conn.h"
#include "tls/msgs/handshake.h"
#include "tls/keys/tls13_key_schedule.h"

namespace zelmio::tls {

// Sees the whole encoded ClientHello (with 32 zero bytes where the session id
// goes) and chooses the 32 bytes sent there. Called at most once, for the
// first ClientHello only.
using SessionIdGenerator = std::move_only_function<std::array<std::uint8_t, 32>(base::ByteView hello)>;

// What the TLS 1.3 states keep of the ClientHello.
struct OfferedHello {
  std::vector<base::Bytes> offered_alpn;
  std::vector<ExtensionType> sent_extension_types;
  std::uint16_t extension_order_seed = 0;
  bool offered_compression = false;
};

// A stored session chosen for resumption, and when it was fetched.
struct Resuming {
  std::variant<StoredTls13Ticket, StoredTls12Session> session;
  UnixTime retrieved_at;
  const StoredTls13Ticket* tls13() const { return std::get_if<StoredTls13Ticket>(&session); }
  const StoredTls12Session* tls12() const { return std::get_if<StoredTls12Session>(&session); }
};

// What the connection constructor prepares for the ClientHello; moved from
// state to state until the server's answer settles the version.
struct HelloInput {
  std::shared_ptr<const ClientConfig> config;
  std::optional<Resuming> resuming;
  msgs::Random client_random;
  bool compat_ccs_sent = false;
  OfferedHello hello;
  msgs::SessionId session_id;
  ServerName server_name{IpAddress{}};
  // The encrypted_client_hello of the previous ClientHello, sent again in a
  // second one when the first was GREASE or ECH was refused.
  std::optional<msgs::EchOuterHello> prev_ech_extension;
  // With ECH enabled, until the ServerHello has been handled.
  std::unique_ptr<EchClientState> ech_state;
};

// The transcript before the suite, and so its hash, is known.
struct TranscriptBuffer {
  base::Bytes bytes;
  // The whole transcript must also be kept as bytes (a TLS 1.2 client
  // CertificateVerify signs it).
  bool keep_for_client_auth = false;
  void add(base::ByteView encoded) { bytes.insert(bytes.end(), encoded.begin(), encoded.end()); }
};

// The running transcript hash once the suite is known.
class HandshakeHash final : public TranscriptSink {
 public:
  static HandshakeHash start(TranscriptBuffer buffer, HashAlgorithm hash);
  void add_message_bytes(base::ByteView encoded) override;
  void add(const msgs::HandshakeMessage& message) { add_message_bytes(message.encoded.bytes()); }
  HashBlock current() const { return context_.current(); }
  HashAlgorithm algorithm() const { return context_.algorithm(); }
  // After a HelloRetryRequest: a buffer holding one message_hash message over
  // the transcript so far (RFC 8446 section 4.4.1).
  TranscriptBuffer into_hrr_buffer() &&;
  const std::optional<base::Bytes>& client_auth_bytes() const { return client_auth_bytes_; }
  // The server asked for no certificate: the bytes are no longer needed.
  void abandon_client_auth() { client_auth_bytes_.reset(); }

 private:
  explicit HandshakeHash(HashAlgorithm hash) : context_(hash) {}
  HashContext context_;
  std::optional<base::Bytes> client_auth_bytes_;
};

// Builds, queues and records the ClientHello; gives the state that waits for
// the server's answer. `retry` is the HelloRetryRequest being answered (with
// the suite it chose), absent for the first hello; only the first hello gets
// a generator, which is consumed here whether or not it is called.
struct HelloRetry {
  const msgs::HelloRetryRequestPayload* request = nullptr;
  const Tls13CipherSuite* suite = nullptr;
};
[[nodiscard]] TlsResult<std::unique_ptr<HandshakeState>> emit_client_hello(TranscriptBuffer transcript, HelloRetry retry,
                                                             std::unique_ptr<ActiveKeyExchange> key_share,
                                                             msgs::ClientExtensionInput extension_input,
                                                             HelloInput input, HandshakeContext& cx,
                                                             std::optional<SessionIdGenerator> generator);

// The ECH state of a new connection when the configuration enables ECH
// (which needs TLS 1.3), else null.
[[nodiscard]] TlsResult<std::unique_ptr<EchClientState>> ech_state_for(const ClientConfig& config,
                                                                       const ServerName& server_name);
// The encrypted_client_hello of a ClientHello being built: the previous one
// again when answering a retry after GREASE or a refusal, a GREASE one, or
// the sealed inner hello; `outcome` follows.
[[nodiscard]] TlsVoid ech_offer(msgs::ClientHelloPayload& hello, HelloInput& input, EchOutcome& outcome,
                                const StoredTls13Ticket* ticket, bool answering_retry);

// The message when it is a handshake message of that type, else null.
const msgs::HandshakeMessage* handshake_of(const msgs::TlsMessage& m, HandshakeType type);

// Records the server's ALPN choice and checks it was one we offered.
[[nodiscard]] TlsVoid process_alpn_choice(CommonState& common, const std::vector<base::Bytes>& offered,
                            const std::optional<base::Bytes>& chosen);

// Whether `ext` carries a type not in `sent` and not in `allowed`.
bool server_sent_unsolicited_extensions(const std::vector<ExtensionType>& sent, const msgs::ServerExtensions& ext,
                                        std::span<const ExtensionType> allowed);

// What the client answers a CertificateRequest with.
struct ClientAuthPlan {
  enum class Kind : std::uint8_t { NoRequest, EmptyCertificate, SendCertificate };
  Kind kind = Kind::NoRequest;
  base::Bytes request_context;
  std::shared_ptr<const CertifiedKey> certified_key;
  std::shared_ptr<Signer> signer;
  // Only with SendCertificate: the algorithm the server asked for.
  std::shared_ptr<const CertCompressor> compressor;
};
ClientAuthPlan resolve_client_auth(const ClientCertResolver& resolver,
                                   const std::vector<msgs::DistinguishedName>* authorities,
                                   std::span<const SignatureScheme> schemes, base::ByteView context,
                                   std::shared_ptr<const CertCompressor> compressor = nullptr);

// The ServerHello settled on TLS 1.3 (tls13.cpp) or on TLS 1.2 (tls12.cpp).
struct ServerHelloInput {
  const msgs::ServerHelloPayload* hello = nullptr;
  const Tls13CipherSuite* suite = nullptr;
  HandshakeHash transcript;
  std::optional<tls13::KeySchedule> early_key_schedule;
  std::unique_ptr<ActiveKeyExchange> key_share;
  HelloInput input;
  // The ServerHello as received (the ECH confirmation is computed over it).
  base::ByteView server_hello_message = {};
};
[[nodiscard]] TlsResult<std::unique_ptr<HandshakeState>> tls13_handle_server_hello(HandshakeContext& cx, ServerHelloInput in);
[[nodiscard]] TlsResult<std::unique_ptr<HandshakeState>> tls12_handle_server_hello(HandshakeContext& cx, HelloInput input,
                                                                     HandshakeHash transcript,
                                                                     const Tls12CipherSuite& suite,
                                                                     const msgs::ServerHelloPayload& hello,
                                                                     bool tls13_enabled);

// The first of the provider's groups whose prime and generator equal the
// server's (each compared without leading zero bytes).
std::shared_ptr<const SupportedKxGroup> find_dh_group(
    std::span<const std::shared_ptr<const SupportedKxGroup>> groups, base::ByteView p, base::ByteView g);

}  // namespace zelmio::tls
