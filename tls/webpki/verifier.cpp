#include "tls/webpki/verifier.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "tls/crypto/evp.h"

namespace zelmio::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_certificate(base::ByteView der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    evp::clear_errors();
    return nullptr;
  }
  return cert;
}

template <class T, class Encode>
std::optional<base::Bytes> encode(const T* value, Encode encode_fn) {
  int len = encode_fn(value, nullptr);
  if (len <= 0) return std::nullopt;
  base::Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (encode_fn(value, &p) != len) return std::nullopt;
  return out;
}

TlsError bad_encoding() { return TlsError::invalid_certificate(CertificateError::Kind::BadEncoding); }

}  // namespace

std::string RootCertStore::debug_text() const {
  return "RootCertStore { roots: (" + std::to_string(roots.size()) + " roots) }";
}

TlsVoid root_store_add(RootCertStore& store, base::ByteView der) {
  X509Ptr cert = parse_certificate(der);
  if (!cert) return tls_fail(bad_encoding());
  TrustAnchorEntry entry;
  auto subject = encode(X509_get_subject_name(cert.get()), [](const X509_NAME* n, unsigned char** p) {
    return i2d_X509_NAME(n, p);
  });
  auto spki = encode(X509_get_X509_PUBKEY(cert.get()), [](const X509_PUBKEY* k, unsigned char** p) {
    return i2d_X509_PUBKEY(k, p);
  });
  if (!subject || !spki) {
    evp::clear_errors();
    return tls_fail(bad_encoding());
  }
  entry.subject = std::move(*subject);
  entry.subject_public_key_info = std::move(*spki);
  int crit = 0;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert.get(), NID_name_constraints, &crit, nullptr));
  if (nc) {
    entry.name_constraints =
        encode(nc, [](const NAME_CONSTRAINTS* v, unsigned char** p) {
          return ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(const_cast<NAME_CONSTRAINTS*>(v)), p,
                               ASN1_ITEM_rptr(NAME_CONSTRAINTS));
        });
    NAME_CONSTRAINTS_free(nc);
  }
  evp::clear_errors();
  store.roots.push_back(std::move(entry));
  return {};
}

TlsResult<base::Bytes> end_entity_spki(base::ByteView der) {
  X509Ptr cert = parse_certificate(der);
  if (!cert) return tls_fail(bad_encoding());
  auto spki = encode(X509_get_X509_PUBKEY(cert.get()), [](const X509_PUBKEY* k, unsigned char** p) {
    return i2d_X509_PUBKEY(k, p);
  });
  if (!spki) {
    evp::clear_errors();
    return tls_fail(bad_encoding());
  }
  return std::move(*spki);
}

std::string WebPkiServerVerifier::debug_text() const {
  return std::string("WebPkiServerVerifier { roots: ") + roots_->debug_text() +
         ", crls: [], revocation_check_depth: " + (depth_ == RevocationCheckDepth::Chain ? "Chain" : "EndEntity") +
         ", unknown_revocation_policy: " + (unknown_ == UnknownStatusPolicy::Allow ? "Allow" : "Deny") +
         ", revocation_expiration_policy: " + (expiration_ == ExpirationPolicy::Ignore ? "Ignore" : "Enforce") +
         " }";
}

TlsVoid WebPkiServerVerifier::verify_server_cert(base::ByteView end_entity, std::span<const base::ByteView>,
                                                 const ServerName&, base::ByteView, UnixTime) const {
  // Fails closed until path building to the anchors is in place.
  if (!parse_certificate(end_entity)) return tls_fail(bad_encoding());
  return tls_fail(TlsError::invalid_certificate(CertificateError::Kind::UnknownIssuer));
}

namespace {

TlsVoid verify_signature(const WebPkiSupportedAlgorithms& supported, base::ByteView message,
                         base::ByteView end_entity, const msgs::DigitallySigned& signature, bool first_only) {
  auto entry = std::find_if(supported.mapping.begin(), supported.mapping.end(),
                            [&](const auto& e) { return e.first == signature.scheme; });
  if (entry == supported.mapping.end()) {
    return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme));
  }
  auto spki = end_entity_spki(end_entity);
  if (!spki) return tls_fail(spki.error());
  for (const auto* alg : entry->second) {
    if (alg->verify(*spki, message, signature.signature)) return {};
    if (first_only) break;
  }
  return tls_fail(TlsError::invalid_certificate(CertificateError::Kind::BadSignature));
}

}  // namespace

TlsVoid WebPkiServerVerifier::verify_tls12_signature(base::ByteView message, base::ByteView end_entity,
                                                     const msgs::DigitallySigned& signature) const {
  return verify_signature(supported_, message, end_entity, signature, false);
}

TlsVoid WebPkiServerVerifier::verify_tls13_signature(base::ByteView message, base::ByteView end_entity,
                                                     const msgs::DigitallySigned& signature) const {
  // TLS 1.3 forbids SHA-1 and older hashes and PKCS#1 v1.5 padding in
  // handshake signatures (RFC 8446 section 4.4.3): hash code above 3 and
  // signature code above 2. Each scheme names one curve, so only the entry's
  // first algorithm counts.
  auto code = code_of(signature.scheme);
  if ((code >> 8) < 4 || (code & 0xff) < 3) {
    return tls_fail(TlsError::peer_misbehaved(PeerMisbehaved::SignedHandshakeWithUnadvertisedSigScheme));
  }
  return verify_signature(supported_, message, end_entity, signature, true);
}

}  // namespace zelmio::tls
