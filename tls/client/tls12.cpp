// The entry of the TLS 1.2 handshake. The checks every TLS 1.2 answer must
// pass come first; the TLS 1.2 key exchange itself is not part of this
// client yet, so a server that settles on TLS 1.2 is refused as a version we
// do not speak.

#include "tls/client/hs.h"

namespace zelmio::tls {

namespace {

// "DOWNGRD" and 01: a TLS 1.3 server that was pushed to TLS 1.2 says so here.
constexpr std::array<std::uint8_t, 8> kTls12DowngradeMarker = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};

bool same_bytes(base::ByteView a, base::ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

TlsResult<std::unique_ptr<HandshakeState>> tls12_handle_server_hello(HandshakeContext& cx, HelloInput input,
                                                                     const Tls12CipherSuite&,
                                                                     const msgs::ServerHelloPayload& hello,
                                                                     bool tls13_enabled) {
  CommonState& common = cx.common;
  base::ByteView random(hello.random.bytes);
  if (tls13_enabled && same_bytes(random.last(8), kTls12DowngradeMarker)) {
    return tls_fail(common.send_fatal_alert(
        AlertDescription::IllegalParameter,
        TlsError::peer_misbehaved(PeerMisbehaved::AttemptedDowngradeToTls12WhenTls13IsSupported)));
  }
  if (!input.resuming && !input.session_id.empty() && same_bytes(input.session_id.bytes(), hello.session_id.bytes())) {
    return tls_fail(common.send_fatal_alert(AlertDescription::IllegalParameter,
                                            TlsError::peer_misbehaved(PeerMisbehaved::ServerEchoedCompatibilitySessionId)));
  }
  return tls_fail(common.send_fatal_alert(
      AlertDescription::ProtocolVersion,
      TlsError::peer_incompatible(PeerIncompatible::Kind::ServerTlsVersionIsDisabledByOurConfig)));
}

}  // namespace zelmio::tls
