/*
 * Turns DER certificates into trust anchors, builds a verifier from them and the parsed CRLs, and
 * uses it to judge a server's chain and handshake signatures. The chain check parses the leaf and
 * the intermediates, passes them with the anchors and revocation settings to path building, and
 * compares the server name last. Both signature checks share one lookup in the scheme table and
 * parse the leaf anew, so they depend on nothing the chain check leaves behind and say nothing
 * about trust in the key.
 */
#include "tls/webpki/verifier.h"

#include <algorithm>
#include <vector>

#include "tls/webpki/cert.h"
#include "tls/webpki/crl.h"
#include "tls/webpki/names.h"
#include "tls/webpki/path.h"

namespace zelmio::tls {

std::string RootCertStore::debug_text() const {
  return "RootCertStore { roots: (" + std::to_string(roots.size()) + " roots) }";
}

TlsVoid root_store_add(RootCertStore& store, base::ByteView der) {
  // Version 1 roots carry no extensions, and so no name constraints.
  auto cert = webpki::parse_cert(der, webpki::VersionRule::AllowV1);
  if (!cert) return tls_fail(webpki::to_tls_error(cert.error()));
  TrustAnchorEntry entry;
  entry.subject.assign(cert->subject.begin(), cert->subject.end());
  entry.subject_public_key_info.assign(cert->spki.begin(), cert->spki.end());
  // An absent extension leaves the optional empty, which keeps it distinct from one that is
  // present without bytes.
  if (cert->name_constraints) entry.name_constraints.emplace(cert->name_constraints->begin(), cert->name_constraints->end());
  store.roots.push_back(std::move(entry));
  return {};
}

TlsResult<base::Bytes> end_entity_spki(base::ByteView der) {
  auto cert = webpki::parse_cert(der);
  if (!cert) return tls_fail(webpki::to_tls_error(cert.error()));
  return base::Bytes(cert->spki.begin(), cert->spki.end());
}

std::string WebPkiServerVerifier::debug_text() const {
  std::string crls = crls_.empty() ? "[]" : "[" + std::to_string(crls_.size()) + " lists]";
  return std::string("WebPkiServerVerifier { roots: ") + roots_->debug_text() + ", crls: " + crls +
         ", revocation_check_depth: " + (depth_ == RevocationCheckDepth::Chain ? "Chain" : "EndEntity") +
         ", unknown_revocation_policy: " + (unknown_ == UnknownStatusPolicy::Allow ? "Allow" : "Deny") +
         ", revocation_expiration_policy: " + (expiration_ == ExpirationPolicy::Ignore ? "Ignore" : "Enforce") +
         " }";
}

TlsVoid WebPkiServerVerifier::verify_server_cert(base::ByteView end_entity,
                                                 std::span<const base::ByteView> intermediates,
                                                 const ServerName& server_name, base::ByteView, UnixTime now) const {
  auto ee = webpki::parse_cert(end_entity);
  if (!ee) return tls_fail(webpki::to_tls_error(ee.error()));
  // A certificate that does not parse can issue nothing; servers that send
  // extra certificates still get their chain checked through the rest.
  std::vector<webpki::Cert> issuers;
  issuers.reserve(intermediates.size());
  for (auto der : intermediates) {
    if (auto c = webpki::parse_cert(der)) issuers.push_back(*c);
  }
  webpki::PathInput input;
  input.end_entity = &*ee;
  input.intermediates = issuers;
  input.anchors = roots_->roots;
  input.algorithms = supported_.all;
  // The seconds are unsigned here and signed in the path input. Clamping before the cast keeps a
  // huge value from turning negative: 2^63 becomes 2^63 - 1, not -2^63.
  input.now = static_cast<std::int64_t>(std::min<std::uint64_t>(now.secs, INT64_MAX));
  input.revocation.crls = crls_;
  // The policies are translated by name, not by a numeric cast, so the enumerators on the two
  // sides may be ordered differently.
  input.revocation.depth =
      depth_ == RevocationCheckDepth::Chain ? webpki::RevocationDepth::Chain : webpki::RevocationDepth::EndEntity;
  input.revocation.unknown =
      unknown_ == UnknownStatusPolicy::Deny ? webpki::UnknownStatus::Deny : webpki::UnknownStatus::Allow;
  input.revocation.expiration =
      expiration_ == ExpirationPolicy::Enforce ? webpki::CrlExpiration::Enforce : webpki::CrlExpiration::Ignore;
  // A local budget gives each call a fresh allowance, so handshakes that share this verifier
  // across threads do not spend one another's.
  webpki::Budget budget;
  if (auto path = webpki::build_path(input, budget); !path) return tls_fail(webpki::to_tls_error(path.error()));
  // Reached only with a valid path, so a chain that fails both ways reports the path error, not
  // the name.
  if (!webpki::valid_for_name(*ee, server_name)) {
    return tls_fail(TlsError::invalid_certificate(
        CertificateError::NotValidForNameContext{server_name, webpki::presented_names(*ee)}));
  }
  // A stapled OCSP response is not examined.
  return {};
}

std::string VerifierBuildError::display() const {
  if (kind == Kind::NoTrustAnchors) return "no root trust anchors were provided";
  std::string text = "invalid CRL: ";
  if (revocation_list_error) {
    text += collect_text([&](TextSink& sink) {
      Fmt f(sink, false);
      revocation_list_error->fmt_debug(f);
    });
  }
  return text;
}

std::expected<std::shared_ptr<const WebPkiServerVerifier>, VerifierBuildError> build_server_verifier(
    std::shared_ptr<const RootCertStore> roots, std::span<const base::Bytes> crls, RevocationCheckDepth depth,
    UnknownStatusPolicy unknown, ExpirationPolicy expiration, WebPkiSupportedAlgorithms supported) {
  // A default VerifierBuildError already has the kind NoTrustAnchors. This test comes before the
  // lists are read, so an empty store is reported even when a CRL is broken too.
  if (!roots || roots->roots.empty()) return std::unexpected(VerifierBuildError{});
  std::vector<std::shared_ptr<const webpki::Crl>> parsed;
  for (const auto& der : crls) {
    auto crl = webpki::parse_crl(der);
    // Unlike an unreadable intermediate, an unreadable list is not skipped: the revocations it
    // holds would then go unnoticed in every later check.
    if (!crl) {
      return std::unexpected(VerifierBuildError{VerifierBuildError::Kind::InvalidRevocationList,
                                                webpki::to_revocation_list_error(crl.error())});
    }
    parsed.push_back(std::move(*crl));
  }
  return std::make_shared<const WebPkiServerVerifier>(std::move(roots), std::move(parsed), depth, unknown, expiration,
                                                      std::move(supported));
}

namespace {

TlsVoid mismatch(const SignatureVerificationAlgorithm& alg, base::ByteView key_alg) {
  return tls_fail(TlsError::invalid_certificate(UnsupportedSignatureAlgorithmForPublicKeyContext{
      webpki::signature_algorithm_id(alg), base::Bytes(key_alg.begin(), key_alg.end())}));
}

// The entry's algorithms in order; the first whose key type and curve fit
// the certificate's key decides. TLS 1.3 names one curve per scheme, so
// there only the first algorithm is tried.
TlsVoid verify_signature(const WebPkiSupportedAlgorithms& supported, base::ByteView message,
                         base::ByteView end_entity, const msgs::DigitallySigned& signature, bool first_only) {
  // The scheme is the peer's choice, so one outside the table is its misbehaviour, reported before
  // the certificate is parsed.
  auto entry = std::find_if(supported.mapping.begin(), supported.mapping.end(),
                            [&](const auto& e) { return e.first == signature.scheme; });
  if (entry == supported.mapping.end()) {
    return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme));
  }
  auto cert = webpki::parse_cert(end_entity);
  if (!cert) return tls_fail(webpki::to_tls_error(cert.error()));
  const SignatureVerificationAlgorithm* last_mismatch = nullptr;
  for (const auto* alg : entry->second) {
    // Compares the encoded algorithm identifiers, curve included. If an entry lists P-256 and then
    // P-384 and the key is P-384, the first pass records a mismatch and the second verifies; with
    // first_only the loop stops after the first and the mismatch is returned.
    if (!std::ranges::equal(webpki::public_key_algorithm_id(*alg), cert->spki_algorithm)) {
      last_mismatch = alg;
      if (first_only) break;
      continue;
    }
    if (alg->verify(cert->spki, message, signature.signature)) return {};
    return tls_fail(TlsError::invalid_certificate(CertificateError::Kind::BadSignature));
  }
  if (last_mismatch) return mismatch(*last_mismatch, cert->spki_algorithm);
  // Each pass of the loop either returns or sets last_mismatch, so this is reached only when the
  // scheme's entry lists no algorithms.
  return tls_fail(TlsError::invalid_certificate(CertificateError::Kind::UnsupportedSignatureAlgorithm));
}

}  // namespace

TlsVoid WebPkiServerVerifier::verify_tls12_signature(base::ByteView message, base::ByteView end_entity,
                                                     const msgs::DigitallySigned& signature) const {
  // In TLS 1.2 an ECDSA scheme fixes the hash but not the curve, so the entry's later algorithms
  // must get their turn.
  return verify_signature(supported_, message, end_entity, signature, false);
}

TlsVoid WebPkiServerVerifier::verify_tls13_signature(base::ByteView message, base::ByteView end_entity,
                                                     const msgs::DigitallySigned& signature) const {
  // TLS 1.3 forbids SHA-1 and older hashes and PKCS#1 v1.5 padding in
  // handshake signatures (RFC 8446 section 4.4.3): hash code above 3 and
  // signature code above 2.
  auto code = code_of(signature.scheme);
  // Checked ahead of the table, which also serves TLS 1.2 and may list such schemes. 0x0403 passes
  // with 4 and 3; 0x0401 fails on its low byte 1, and 0x0203 on its high byte 2.
  if ((code >> 8) < 4 || (code & 0xff) < 3) {
    return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme));
  }
  return verify_signature(supported_, message, end_entity, signature, true);
}

}  // namespace zelmio::tls
