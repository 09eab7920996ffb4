/*
 * Runs a TLS handshake over a connected TCP stream and then drops down to that stream again,
 * wrapped in the framing of the chosen ShadowTLS version. shadowtls_connect picks the TLS
 * configuration and hands over to connect_v3 or connect_v2. Both put a handshake transport under
 * the TLS client, which gathers what the data phase needs: the server random and HMAC state for
 * v3, a digest of the bytes read for v2. Ownership of the TCP stream moves along with each step,
 * so an error path closes whichever object holds it at that point.
 */
#include "core/outbound/shadowtls/connect.h"

#include <array>
#include <optional>
#include <vector>

#include "core/context/outbound_error.h"
#include "core/outbound/line_tls.h"
#include "core/outbound/shadowtls/handshake.h"
#include "core/outbound/shadowtls/stream.h"
#include "tls/stream/stream.h"

namespace zelmio::core::outbound::shadowtls {

namespace {

base::IoError shadow_tls_error(std::string text) { return OutboundError::shadow_tls(std::move(text)).to_io_error(); }

base::SecretBytes password_bytes(const ShadowTlsOptions& options) {
  auto text = base::as_bytes(base::view(options.password));
  return base::SecretBytes(base::Bytes(text.begin(), text.end()));
}

base::Task<base::Result<common::AnyStream>> connect_v3(common::AnyStream tcp, const ShadowTlsOptions& options,
                                                       std::shared_ptr<const tls::ClientConfig> config) {
  base::SecretBytes password = password_bytes(options);
  auto keyed = HmacSha1::create(base::view(password));
  if (!keyed) co_return std::unexpected(std::move(keyed.error()));
  // The generator owns the keyed HMAC and computes the session id from the hello bytes that the
  // TLS client passes to it.
  tls::SessionIdGenerator generator = [keyed = std::move(*keyed)](base::ByteView hello) {
    return shadowtls_session_id(keyed, hello);
  };
  // The stream gets a copy of the password, because the data codec is derived from it again after
  // the handshake.
  auto wrapped = shadowtls_v3_handshake_stream_new(std::move(tcp), password);
  auto name = line_server_name(options.sni);
  if (!name) {
    wrapped.close();
    co_return std::unexpected(name.error().to_io_error());
  }
  tls::TlsConnector connector{std::move(config)};
  auto done = co_await tls::tls_connect(connector, std::move(*name), std::move(wrapped), std::nullopt,
                                        std::optional<tls::SessionIdGenerator>(std::move(generator)));
  if (!done) {
    // The transport was moved into the handshake; the error hands it back, and it is closed
    // through that.
    done.error().transport.close();
    co_return std::unexpected(shadow_tls_error("hand shake failed"));
  }
  ShadowTlsV3HandshakeStream hs = std::move(*done).into_transport();
  // A reference into hs, so the codec must be derived before hs is moved from below.
  const V3HandshakeFilter& filter = hs.filter();
  // This check also guards the dereference of server_random further down.
  if (!filter.server_random() || !filter.verified()) {
    hs.close();
    co_return std::unexpected(shadow_tls_error("V3 strict limit"));
  }
  auto codec = V3DataCodec::derive(base::view(password), *filter.server_random(), filter.handshake_hmac());
  if (!codec) {
    hs.close();
    co_return std::unexpected(std::move(codec.error()));
  }
  co_return common::AnyStream(shadowtls_v3_stream_new(std::move(hs).take_transport(), std::move(*codec)));
}

base::Task<base::Result<common::AnyStream>> connect_v2(common::AnyStream tcp, const ShadowTlsOptions& options,
                                                       std::shared_ptr<const tls::ClientConfig> config) {
  base::SecretBytes password = password_bytes(options);
  auto keyed = HmacSha1::create(base::view(password));
  if (!keyed) co_return std::unexpected(std::move(keyed.error()));
  auto wrapped = shadowtls_v2_handshake_stream_new(std::move(tcp), std::move(*keyed));
  auto name = line_server_name(options.sni);
  if (!name) {
    wrapped.close();
    co_return std::unexpected(name.error().to_io_error());
  }
  tls::TlsConnector connector{std::move(config)};
  auto done = co_await tls::tls_connect(connector, std::move(*name), std::move(wrapped));
  if (!done) {
    done.error().transport.close();
    co_return std::unexpected(shadow_tls_error("v2 hand shake failed"));
  }
  // Unlike v3, the TLS session is kept and goes into the data stream with the tag.
  auto [session, hs] = std::move(*done).into_parts();
  auto hmac = shadowtls_v2_finish_tag(hs);
  if (!hmac) {
    hs.close();
    co_return std::unexpected(std::move(hmac.error()));
  }
  // Only the first kV2TagLen bytes of the SHA-1 digest are sent as the tag.
  std::array<std::uint8_t, kV2TagLen> tag;
  std::copy_n(hmac->begin(), tag.size(), tag.begin());
  co_return common::AnyStream(shadowtls_v2_stream_new(std::move(hs).take_transport(), std::move(session), tag));
}

}  // namespace

// options is held by reference across the handshake, so the caller must keep it alive until the
// task is done.
base::Task<base::Result<common::AnyStream>> shadowtls_connect(common::AnyStream tcp, const ShadowTlsOptions& options) {
  bool v3 = options.version == ShadowTlsVersion::V3;
  auto alpn = options.alpn.value_or(std::vector<std::string>{});
  auto config = v3 ? line_tls_config_without_resumption(std::move(alpn)) : line_tls_config(std::move(alpn));
  if (!config) {
    tcp.close();
    co_return std::unexpected(std::move(config.error()));
  }
  if (v3) co_return co_await connect_v3(std::move(tcp), options, std::move(*config));
  co_return co_await connect_v2(std::move(tcp), options, std::move(*config));
}

}  // namespace zelmio::core::outbound::shadowtls
