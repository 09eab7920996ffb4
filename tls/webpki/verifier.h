#pragma once
// Trust anchors and the verifier object that checks server certificates
// against them: a path from the end entity through the intermediates the
// server sent to an anchor, for server authentication, valid at the
// connection's time and for its server name; and the handshake signatures
// under the provider's scheme table. Every failure is a TlsError whose
// alert the calling handshake state sends. Verifiers are immutable and
// shared between connections on any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls/crypto/plugins.h"
#include "tls/crypto/crypto.h"

namespace zelmio::tls {

struct TrustAnchorEntry {
  base::Bytes subject;                  // the subject Name, DER
  base::Bytes subject_public_key_info;  // DER
  std::optional<base::Bytes> name_constraints;
  bool operator==(const TrustAnchorEntry&) const = default;
};

struct RootCertStore {
  std::vector<TrustAnchorEntry> roots;
  // "RootCertStore { roots: (N roots) }"
  std::string debug_text() const;
};

// Parses one certificate (version 1 certificates included, which carry no
// name constraints) into a trust anchor and appends it. A certificate that
// does not parse leaves the store unchanged and fails with BadEncoding.
[[nodiscard]] TlsVoid root_store_add(RootCertStore& store, base::ByteView der);

// The SubjectPublicKeyInfo DER of a certificate, or BadEncoding.
[[nodiscard]] TlsResult<base::Bytes> end_entity_spki(base::ByteView der);

enum class RevocationCheckDepth : std::uint8_t { EndEntity, Chain };
enum class UnknownStatusPolicy : std::uint8_t { Allow, Deny };
enum class ExpirationPolicy : std::uint8_t { Enforce, Ignore };

namespace webpki {
struct Crl;
}

// Why a verifier could not be built.
struct VerifierBuildError {
  enum class Kind : std::uint8_t { NoTrustAnchors, InvalidRevocationList };
  Kind kind = Kind::NoTrustAnchors;
  std::optional<RevocationListError> revocation_list_error;
  // "no root trust anchors were provided" or "invalid CRL: " + the list error.
  std::string display() const;
  bool operator==(const VerifierBuildError&) const = default;
};

class WebPkiServerVerifier final : public ServerCertVerifier {
 public:
  WebPkiServerVerifier(std::shared_ptr<const RootCertStore> roots, RevocationCheckDepth depth,
                       UnknownStatusPolicy unknown, ExpirationPolicy expiration, WebPkiSupportedAlgorithms supported)
      : roots_(std::move(roots)), depth_(depth), unknown_(unknown), expiration_(expiration),
        supported_(std::move(supported)) {}
  WebPkiServerVerifier(std::shared_ptr<const RootCertStore> roots,
                       std::vector<std::shared_ptr<const webpki::Crl>> crls, RevocationCheckDepth depth,
                       UnknownStatusPolicy unknown, ExpirationPolicy expiration, WebPkiSupportedAlgorithms supported)
      : roots_(std::move(roots)), crls_(std::move(crls)), depth_(depth), unknown_(unknown), expiration_(expiration),
        supported_(std::move(supported)) {}

  std::string debug_text() const override;
  [[nodiscard]] TlsVoid verify_server_cert(base::ByteView end_entity, std::span<const base::ByteView> intermediates,
                             const ServerName& server_name, base::ByteView ocsp_response,
                             UnixTime now) const override;
  [[nodiscard]] TlsVoid verify_tls12_signature(base::ByteView message, base::ByteView end_entity,
                                 const msgs::DigitallySigned& signature) const override;
  [[nodiscard]] TlsVoid verify_tls13_signature(base::ByteView message, base::ByteView end_entity,
                                 const msgs::DigitallySigned& signature) const override;
  std::vector<SignatureScheme> supported_verify_schemes() const override { return supported_.supported_schemes(); }

  const RootCertStore& roots() const { return *roots_; }
  const WebPkiSupportedAlgorithms& supported() const { return supported_; }

 private:
  std::shared_ptr<const RootCertStore> roots_;
  std::vector<std::shared_ptr<const webpki::Crl>> crls_;
  RevocationCheckDepth depth_;
  UnknownStatusPolicy unknown_;
  ExpirationPolicy expiration_;
  WebPkiSupportedAlgorithms supported_;
};

// A verifier that also checks revocation against the given lists (DER, in
// order): fails on an empty store, or with the first list that does not read.
[[nodiscard]] std::expected<std::shared_ptr<const WebPkiServerVerifier>, VerifierBuildError> build_server_verifier(
    std::shared_ptr<const RootCertStore> roots, std::span<const base::Bytes> crls, RevocationCheckDepth depth,
    UnknownStatusPolicy unknown, ExpirationPolicy expiration, WebPkiSupportedAlgorithms supported);

}  // namespace zelmio::tls
