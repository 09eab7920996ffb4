#pragma once
// Path building and validation (RFC 5280 section 6) from an end-entity
// certificate through the intermediates a server sent, in any order, to a
// trust anchor, for TLS server authentication. Certificate signatures must
// use one of the caller's algorithms; the search is bounded by a budget, and
// running out of it ends the search with a failure of its own.

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "tls/crypto/crypto.h"
#include "tls/webpki/cert.h"
#include "tls/webpki/crl.h"
#include "tls/webpki/pki_error.h"

namespace zelmio::tls {
struct TrustAnchorEntry;
}

namespace zelmio::tls::webpki {

struct Budget {
  std::size_t signatures = 100;
  std::size_t build_calls = 200000;
  std::size_t name_constraint_comparisons = 250000;
};

// At most this many intermediates between the end entity and the anchor.
inline constexpr std::size_t kMaxIntermediates = 6;

// The AlgorithmIdentifier elements an algorithm stands for: the public key's
// and the signature's.
base::Bytes public_key_algorithm_id(const SignatureVerificationAlgorithm& alg);
base::Bytes signature_algorithm_id(const SignatureVerificationAlgorithm& alg);

// Verifies `signature` over `message` with the key of `spki` (a whole
// SubjectPublicKeyInfo) by the algorithm of `algs` that the identifiers
// select.
[[nodiscard]] std::expected<void, PkiError> verify_signed_data(std::span<const SignatureVerificationAlgorithm* const> algs,
                                                 base::ByteView spki, base::ByteView signature_algorithm,
                                                 base::ByteView message, base::ByteView signature);

struct PathInput {
  const Cert* end_entity = nullptr;
  std::span<const Cert> intermediates;
  std::span<const TrustAnchorEntry> anchors;
  std::span<const SignatureVerificationAlgorithm* const> algorithms;
  std::int64_t now = 0;
  // Checked for each certificate once its issuer is found; none by default.
  RevocationOptions revocation;
};

[[nodiscard]] std::expected<void, PkiError> build_path(const PathInput& input, Budget& budget);

}  // namespace zelmio::tls::webpki
