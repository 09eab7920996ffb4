/*
 * Turns a configuration and a server name into a client connection. The work is done in
 * client_connection_new_in_mode: it checks the fragment size, looks for a session to resume, picks
 * the session id and random values, starts a key exchange if TLS 1.3 is possible, and passes all
 * of it to emit_client_hello. The session lookup comes before the session id because its result
 * decides which id is sent. The connection's parts are locals until the last line, so a failure on
 * the way returns an error and no connection.
 */
#include "tls/client/client_conn.h"

namespace zelmio::tls {

namespace {

constexpr std::size_t kMinMaxFragmentSize = 32;
// Both bounds include the five-byte record header, which is subtracted later: 16389 leaves 16384
// bytes of payload and 32 leaves 27.
constexpr std::size_t kMaxMaxFragmentSize = 16389;

// A stored session we may offer now: made with this configuration's verifier
// and resolver, and not expired at `now`.
bool usable(const StoredSessionCommon& session, const ClientConfig& config, UnixTime now) {
  return session_compatible_config(session, config.server_verifier, config.client_cert_resolver) &&
         !session.expired_at(now);
}

std::optional<Resuming> find_session(const ClientConfig& config, const ServerName& name) {
  auto& store = *config.resumption.session_store;
  auto now = config.time_source->current_time();
  // A taken ticket that cannot be used is dropped, never put back.
  if (auto ticket = store.session_cache_take_tls13_ticket(name)) {
    // Without a current time, expiry cannot be judged, so nothing is resumed. A ticket that fails
    // here also ends the search: a TLS 1.2 session for the same server is not tried.
    if (now && usable(ticket->common, config, *now)) return Resuming{std::move(*ticket), *now};
    return std::nullopt;
  }
  if (auto session = store.session_cache_tls12_session(name)) {
    if (now && usable(session->common, config, *now)) return Resuming{std::move(*session), *now};
  }
  return std::nullopt;
}

}  // namespace

TlsResult<std::unique_ptr<ClientConnection>> client_connection_new_with_session_id(
    std::shared_ptr<const ClientConfig> config, ServerName server_name, msgs::ClientExtensionInput extension_input,
    std::optional<SessionIdGenerator> generator) {
  return client_connection_new_in_mode(std::move(config), std::move(server_name), std::move(extension_input),
                                       std::move(generator), ConnectionMode{});
}

TlsResult<std::unique_ptr<ClientConnection>> client_connection_new_in_mode(
    std::shared_ptr<const ClientConfig> config, ServerName server_name, msgs::ClientExtensionInput extension_input,
    std::optional<SessionIdGenerator> generator, ConnectionMode mode) {
  CommonState common;
  common.quic_mode = mode.quic;
  common.quic_version = mode.quic_version;
  if (config->max_fragment_size) {
    std::size_t size = *config->max_fragment_size;
    // Checked before find_session, so a bad size does not use up a ticket.
    if (size < kMinMaxFragmentSize || size > kMaxMaxFragmentSize) return tls_fail(TlsError::Kind::BadMaxFragmentSize);
    common.fragment_limit = size - kRecordHeaderLen;
  }
  common.allow_secret_extraction = config->allow_secret_extraction;
  const RandomSource& random = *config->crypto_provider->secure_random;

  HelloInput input;
  input.config = config;
  input.server_name = server_name;
  input.resuming = find_session(*config, server_name);
  // QUIC resumes only from TLS 1.3 tickets.
  if (mode.quic && input.resuming && input.resuming->tls12()) input.resuming.reset();

  bool tls13 = config->supports_version(ProtocolVersion::Tls13);
  std::array<std::uint8_t, 32> id{};
  if (input.resuming && input.resuming->tls12()) {
    auto& session = std::get<StoredTls12Session>(input.resuming->session);
    if (session.common.ticket && !session.common.ticket->empty()) {
      // A ticket is offered with a fresh random id, since a server that accepts it echoes the id.
      // It is written into the stored session too, so that the session and the hello carry the
      // same value. A session without a ticket keeps its own id, by which the server finds it.
      if (!random.fill_random(id)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
      session.session_id.assign(id.begin(), id.end());
    }
    input.session_id = msgs::SessionId(session.session_id);
  } else if (tls13 && !mode.quic) {
    // TLS 1.3 sends a random id for middlebox compatibility, which QUIC does not use. In the cases
    // left over the id stays at its default.
    if (!random.fill_random(id)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
    input.session_id = msgs::SessionId(id);
  }
  // Copied here because extension_input is moved away further down.
  if (extension_input.alpn_protocols) input.hello.offered_alpn = *extension_input.alpn_protocols;
  std::array<std::uint8_t, 2> seed{};
  if (!random.fill_random(seed)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  input.hello.extension_order_seed = static_cast<std::uint16_t>(seed[0] << 8 | seed[1]);
  if (!random.fill_random(input.client_random.bytes)) return tls_fail(TlsError::Kind::FailedToGetRandomBytes);
  if (auto ech = ech_state_for(*config, server_name); !ech) {
    return tls_fail(ech.error());
  } else {
    input.ech_state = std::move(*ech);
  }

  TranscriptBuffer transcript;
  transcript.keep_for_client_auth = config->client_cert_resolver->has_client_cert();

  ClientConnectionData data;
  std::unique_ptr<ActiveKeyExchange> key_share;
  if (tls13) {
    const auto& groups = config->crypto_provider->kx_groups;
    std::shared_ptr<const SupportedKxGroup> group;
    // The hinted group is used if the provider still has it and it works with TLS 1.3. Otherwise
    // the provider's first group is taken, so the order of kx_groups matters and the list must not
    // be empty.
    if (auto hint = config->resumption.session_store->session_cache_kx_hint(server_name)) {
      group = find_kx_group(*config, *hint, ProtocolVersion::Tls13);
    }
    if (!group) group = groups.front();
    data.kx_group = group->name();
    auto started = group->start();
    if (!started) return tls_fail(started.error());
    key_share = std::move(*started);
  }

  ChunkVecBuffer no_plaintext_yet;
  // The context refers to common and data, so what emit_client_hello changes lands in these
  // locals. They may be handed to the connection only after it returns.
  HandshakeContext cx{common, data, no_plaintext_yet};
  auto state = emit_client_hello(std::move(transcript), HelloRetry{}, std::move(key_share), std::move(extension_input),
                                 std::move(input), cx, std::move(generator));
  if (!state) return tls_fail(state.error());
  return std::make_unique<ClientConnection>(std::move(common), std::move(*state), data);
}

}  // namespace zelmio::tls
