/*
 * Accepts a server by comparing its end-entity certificate byte for byte with a DER copy given at
 * construction, so a self-signed certificate passes with no root behind it. Handshake signatures
 * and the list of schemes go to an inner WebPkiServerVerifier built on an empty root store; the
 * certificate decision never reaches it.
 */
#pragma once
// Test-only server verification: the server must present exactly the
// expected end-entity certificate (no chain is built), and its handshake
// signatures are checked as the product verifier checks them.

#include <memory>
#include <string>

#include "tls/webpki/verifier.h"

namespace zelmio::tests {

class PinnedLeafVerifier final : public tls::ServerCertVerifier {
 public:
  PinnedLeafVerifier(base::Bytes leaf_der, tls::WebPkiSupportedAlgorithms algorithms)
      : leaf_(std::move(leaf_der)),
        signatures_(std::make_shared<const tls::RootCertStore>(), tls::RevocationCheckDepth::Chain,
                    tls::UnknownStatusPolicy::Allow, tls::ExpirationPolicy::Ignore, std::move(algorithms)) {}

  std::string debug_text() const override { return "PinnedLeafVerifier"; }
  // The unnamed parameters play no part, so a wrong server name or time cannot fail a test that
  // uses this.
  tls::TlsVoid verify_server_cert(base::ByteView end_entity, std::span<const base::ByteView>, const tls::ServerName&,
                                  base::ByteView, tls::UnixTime) const override {
    // Sizes are compared first because std::equal walks leaf_ for as many bytes as end_entity has;
    // a longer certificate would read past its end.
    if (base::ByteView(leaf_).size() == end_entity.size() &&
        std::equal(end_entity.begin(), end_entity.end(), leaf_.begin())) {
      return {};
    }
    return tls::tls_fail(tls::TlsError::invalid_certificate(tls::CertificateError::Kind::UnknownIssuer));
  }
  tls::TlsVoid verify_tls12_signature(base::ByteView message, base::ByteView end_entity,
                                      const tls::msgs::DigitallySigned& signature) const override {
    return signatures_.verify_tls12_signature(message, end_entity, signature);
  }
  tls::TlsVoid verify_tls13_signature(base::ByteView message, base::ByteView end_entity,
                                      const tls::msgs::DigitallySigned& signature) const override {
    return signatures_.verify_tls13_signature(message, end_entity, signature);
  }
  std::vector<tls::SignatureScheme> supported_verify_schemes() const override {
    return signatures_.supported_verify_schemes();
  }

 private:
  base::Bytes leaf_;
  tls::WebPkiServerVerifier signatures_;
};

}  // namespace zelmio::tests
