/*
 * Searches depth first for a chain from the end entity to a trust anchor, checking each
 * certificate's own fields before looking for its issuer. At each step the anchors are tried
 * first, then the intermediates, and each intermediate taken leads to a recursive call one level
 * higher. A linked list on the call stack records the certificates below, for loop detection and
 * for name constraints. One budget is shared by all branches, so its exhaustion is passed straight
 * up, while other failures only rule out a branch and are kept for the final report. Algorithms
 * are selected by comparing encoded identifiers byte for byte.
 */
#include "tls/webpki/path.h"

#include <algorithm>

#include "tls/crypto/der.h"
#include "tls/webpki/names.h"
#include "tls/webpki/verifier.h"

namespace zelmio::tls::webpki {

namespace {

using Alg = SignatureVerificationAlgorithm;
using Fail = std::unexpected<PkiError>;

base::Bytes oid(std::initializer_list<std::uint8_t> content) {
  return der_tlv_wrap(tag::kOid, base::Bytes(content));
}

const base::Bytes& null_der() {
  static const base::Bytes n{tag::kNull, 0x00};
  return n;
}

base::Bytes sequence(base::ByteView a, base::ByteView b = {}) { return der_tlv_wrap(tag::kSequence, a, b); }

base::Bytes hash_oid(HashAlgorithm h) {
  // The last arc under 2.16.840.1.101.3.4.2 is 1 for SHA-256, 2 for SHA-384 and 3 for SHA-512. A
  // hash that is neither of the first two gets 3, so a new enumerator needs its own case here.
  std::uint8_t last = h == HashAlgorithm::Sha256 ? 1 : h == HashAlgorithm::Sha384 ? 2 : 3;
  return oid({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last});
}

base::Bytes rsa_oid(std::uint8_t last) { return oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, last}); }

// RSASSA-PSS with MGF1 over the same hash and a salt as long as the hash
// (RFC 4055), hash identifiers with NULL parameters.
base::Bytes pss_parameters(HashAlgorithm h) {
  base::Bytes hash_alg = sequence(hash_oid(h), null_der());
  base::Bytes mgf = sequence(rsa_oid(0x08), hash_alg);
  // A single content byte is enough, and stays a positive INTEGER, while the length is below 128:
  // SHA-256 gives 32, encoded as 02 01 20.
  base::Bytes salt = der_tlv_wrap(tag::kInteger, base::Bytes{static_cast<std::uint8_t>(hash_output_len(h))});
  // The fields carry explicit context tags 0, 1 and 2 and must stay in this order. The trailer
  // field is left out because DER omits default values, and the result has to equal the
  // certificate's bytes exactly.
  base::Bytes body = der_tlv_wrap(0xa0, hash_alg);
  base::Bytes m = der_tlv_wrap(0xa1, mgf);
  body.insert(body.end(), m.begin(), m.end());
  base::Bytes s = der_tlv_wrap(0xa2, salt);
  body.insert(body.end(), s.begin(), s.end());
  return sequence(body);
}

base::Bytes ec_key_id(Alg::Key key) {
  base::Bytes ec = oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
  // The named curves are P-256, P-384 and, for other keys, P-521. The curve is part of the key
  // identifier, so keys on different curves never compare equal.
  base::Bytes curve = key == Alg::Key::EcP256 ? oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})
                      : key == Alg::Key::EcP384 ? oid({0x2b, 0x81, 0x04, 0x00, 0x22})
                                                : oid({0x2b, 0x81, 0x04, 0x00, 0x23});
  return sequence(ec, curve);
}

struct AlgIds {
  base::Bytes public_key;
  base::Bytes signature;
};

// Builds both identifiers as whole SEQUENCE elements, header included, because they are compared
// with whole elements taken from certificates.
AlgIds ids_of(const Alg& alg) {
  switch (alg.key) {
    case Alg::Key::Ed25519: {
      base::Bytes ed = sequence(oid({0x2b, 0x65, 0x70}));
      return {ed, ed};
    }
    case Alg::Key::Rsa: {
      base::Bytes key = sequence(rsa_oid(0x01), null_der());
      // A PSS algorithm still expects a key labelled with the general RSA identifier; only the
      // signature identifier carries the PSS parameters.
      if (alg.padding == Alg::Padding::Pss) return {key, sequence(rsa_oid(0x0a), pss_parameters(alg.hash))};
      std::uint8_t last = alg.hash == HashAlgorithm::Sha256 ? 0x0b : alg.hash == HashAlgorithm::Sha384 ? 0x0c : 0x0d;
      // With and without NULL parameters are different encodings, and one algorithm entry matches
      // just one of them. Accepting both takes two entries.
      return {key, alg.null_parameters ? sequence(rsa_oid(last), null_der()) : sequence(rsa_oid(last))};
    }
    default: {
      // The elliptic curve signature identifier depends on the hash alone, not the curve. P-256
      // and P-384 keys used with SHA-256 therefore share one signature identifier and differ in
      // the key identifier.
      std::uint8_t last = alg.hash == HashAlgorithm::Sha256 ? 2 : alg.hash == HashAlgorithm::Sha384 ? 3 : 4;
      return {ec_key_id(alg.key), sequence(oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, last}))};
    }
  }
}

// The AlgorithmIdentifier element at the start of a SubjectPublicKeyInfo.
std::optional<base::ByteView> spki_algorithm(base::ByteView spki) {
  // Opens the outer SEQUENCE and returns its first inner SEQUENCE with tag and length. The result
  // is a view into spki, valid only as long as those bytes are.
  DerInput outer(spki);
  auto seq = outer.expect(tag::kSequence);
  if (!seq) return std::nullopt;
  DerInput in(seq->content);
  auto alg = in.expect(tag::kSequence);
  if (!alg) return std::nullopt;
  return alg->whole;
}

bool same(base::ByteView a, base::ByteView b) { return std::ranges::equal(a, b); }

// The certificates below the one being checked, end entity last.
struct Below {
  // Nodes live in the stack frames of the build calls and own nothing, so a list must not be kept
  // after the call that made it returns. A null next marks the end entity.
  const Cert* cert;
  const Below* next;
};

enum class Role { EndEntity, Intermediate };

class Builder {
 public:
  Builder(const PathInput& in, Budget& budget) : in_(in), budget_(budget) {}

  // Succeeds as soon as one chain from cert to an anchor passes. The count excludes cert itself:
  // it is 0 for the end entity and also for the intermediate directly above it.
  std::expected<void, PkiError> build(const Cert& cert, const Below* below, std::size_t intermediates_below,
                                      Role role) {
    if (budget_.build_calls == 0) return Fail(PkiError(PkiErrorKind::MaximumPathBuildCallsExceeded));
    --budget_.build_calls;
    if (auto r = check_own_properties(cert, role, intermediates_below); !r) return r;

    std::optional<PkiError> best;
    auto remember = [&](PkiError e) {
      // A failure met further along a path says more than "no issuer".
      if (!best || best->kind == PkiErrorKind::UnknownIssuer) best = std::move(e);
    };
    const Below here{&cert, below};

    for (const auto& anchor : in_.anchors) {
      // Names are compared as encoded bytes, without case folding. A match only selects a
      // candidate, and the signature decides, so several anchors may share a subject.
      if (!same(anchor.subject, cert.issuer)) continue;
      auto signed_ok = verify_signed_data(in_.algorithms, anchor.subject_public_key_info, cert.signature_algorithm,
                                          cert.tbs, cert.signature, budget_);
      if (!signed_ok) {
        if (signed_ok.error().fatal()) return signed_ok;
        remember(signed_ok.error());
        continue;
      }
      // Runs after the signature check, so the issuer key handed over is already known to have
      // signed cert. An anchor entry supplies no key usage, hence nullopt.
      auto status = check_revocation(in_.revocation, cert, role == Role::EndEntity, anchor.subject_public_key_info,
                                     std::nullopt, in_.algorithms, in_.now, budget_.signatures);
      if (!status) {
        if (status.error().fatal()) return status;
        remember(status.error());
        continue;
      }
      if (anchor.name_constraints) {
        // The list starts at here, so the anchor's constraints cover cert as well as everything
        // below it.
        auto nc = constrain(*anchor.name_constraints, &here);
        if (!nc) {
          if (nc.error().fatal()) return nc;
          remember(nc.error());
          continue;
        }
      }
      return {};
    }

    std::size_t next_count = role == Role::EndEntity ? 0 : intermediates_below + 1;
    for (const auto& issuer : in_.intermediates) {
      if (!same(issuer.subject, cert.issuer)) continue;
      // Without this, two CAs that certified each other would be followed in circles until a limit
      // stopped the search.
      if (on_path(issuer, &here)) continue;
      // The sixth intermediate has five below it, so next_count is 6 there and a seventh is
      // refused. An anchor can still complete that path, since anchors were tried above. This also
      // bounds the recursion depth.
      if (next_count >= kMaxIntermediates) {
        remember(PkiError(PkiErrorKind::MaybeTooManyIntermediates));
        continue;
      }
      auto signed_ok =
          verify_signed_data(in_.algorithms, issuer.spki, cert.signature_algorithm, cert.tbs, cert.signature, budget_);
      if (!signed_ok) {
        if (signed_ok.error().fatal()) return signed_ok;
        remember(signed_ok.error());
        continue;
      }
      auto status = check_revocation(in_.revocation, cert, role == Role::EndEntity, issuer.spki, issuer.key_usage,
                                     in_.algorithms, in_.now, budget_.signatures);
      if (!status) {
        if (status.error().fatal()) return status;
        remember(status.error());
        continue;
      }
      auto up = build(issuer, &here, next_count, Role::Intermediate);
      // Constraints are compared only once the issuer has itself reached an anchor. They start at
      // here, so the issuer's own names are not held to them, and a violation lets the loop try
      // another issuer.
      if (up && issuer.name_constraints) up = constrain(*issuer.name_constraints, &here);
      if (up) return {};
      if (up.error().fatal()) return up;
      remember(up.error());
    }
    return Fail(best.value_or(PkiError(PkiErrorKind::UnknownIssuer)));
  }

  std::expected<void, PkiError> verify_signed_data(std::span<const Alg* const> algs, base::ByteView spki,
                                                   base::ByteView sig_alg, base::ByteView message,
                                                   base::ByteView signature, Budget& budget) {
    // Hides the namespace function of the same name inside this class, so signature checks made
    // here are charged first. The charge applies even if no algorithm turns out to match.
    if (budget.signatures == 0) return Fail(PkiError(PkiErrorKind::MaximumSignatureChecksExceeded));
    --budget.signatures;
    return webpki::verify_signed_data(algs, spki, sig_alg, message, signature);
  }

 private:
  std::expected<void, PkiError> check_own_properties(const Cert& cert, Role role, std::size_t intermediates_below) {
    // A reversed validity period is rejected whatever the time is. In the two checks below both
    // ends are inclusive: now equal to not_before or not_after passes.
    if (cert.not_before > cert.not_after) return Fail(PkiError(PkiErrorKind::InvalidCertValidity));
    if (in_.now < cert.not_before) {
      PkiError e(PkiErrorKind::CertNotValidYet);
      // The error's times are unsigned, so a negative value is reported as 0 instead of wrapping
      // to a huge number.
      e.time = static_cast<std::uint64_t>(std::max<std::int64_t>(in_.now, 0));
      e.bound = static_cast<std::uint64_t>(std::max<std::int64_t>(cert.not_before, 0));
      return Fail(std::move(e));
    }
    if (in_.now > cert.not_after) {
      PkiError e(PkiErrorKind::CertExpired);
      e.time = static_cast<std::uint64_t>(std::max<std::int64_t>(in_.now, 0));
      e.bound = static_cast<std::uint64_t>(std::max<std::int64_t>(cert.not_after, 0));
      return Fail(std::move(e));
    }
    const auto& bc = cert.basic_constraints;
    if (role == Role::EndEntity) {
      if (bc && bc->ca) return Fail(PkiError(PkiErrorKind::CaUsedAsEndEntity));
    } else {
      if (!bc || !bc->ca) return Fail(PkiError(PkiErrorKind::EndEntityUsedAsCa));
      // A limit of 0 admits a CA directly above the end entity, where the count is 0, and rejects
      // one with a single intermediate below it.
      if (bc->path_len && intermediates_below > *bc->path_len) {
        return Fail(PkiError(PkiErrorKind::PathLenConstraintViolated));
      }
      // A missing key usage extension places no restriction; one that is present must include
      // certificate signing.
      if (cert.key_usage && !(*cert.key_usage & kKeyCertSign)) {
        return Fail(PkiError(PkiErrorKind::IssuerNotCertSigner));
      }
    }
    // Server authentication is required wherever purposes are listed.
    if (cert.eku) {
      bool found = false;
      std::vector<base::Bytes> presented;
      DerInput oids(*cert.eku);
      while (auto o = oids.read()) {
        if (same(o->content, kServerAuthOid)) found = true;
        // The purposes are copied while searching so that a failure can list what the certificate
        // offered.
        presented.emplace_back(o->content.begin(), o->content.end());
      }
      if (!found) {
        PkiError e(PkiErrorKind::RequiredEkuNotFound);
        e.presented_purposes = std::move(presented);
        return Fail(std::move(e));
      }
    }
    return {};
  }

  static bool on_path(const Cert& candidate, const Below* path) {
    for (const Below* b = path; b; b = b->next) {
      // Compares key and subject rather than whole certificates, so another certificate for the
      // same CA and key also counts as already on the path.
      if (same(b->cert->spki, candidate.spki) && same(b->cert->subject, candidate.subject)) return true;
    }
    return false;
  }

  // A constraining CA's name constraints hold for every certificate below it.
  std::expected<void, PkiError> constrain(base::ByteView constraints, const Below* path) {
    // Goes from the given certificate down to the end entity and stops at the first failure. The
    // comparison counter is shared with the rest of the search and is not refilled.
    for (const Below* b = path; b; b = b->next) {
      auto r = check_name_constraints(constraints, *b->cert, budget_.name_constraint_comparisons);
      if (!r) return r;
    }
    return {};
  }

  const PathInput& in_;
  Budget& budget_;
};

}  // namespace

base::Bytes public_key_algorithm_id(const SignatureVerificationAlgorithm& alg) { return ids_of(alg).public_key; }
base::Bytes signature_algorithm_id(const SignatureVerificationAlgorithm& alg) { return ids_of(alg).signature; }

// The first algorithm matching both identifiers decides: if its verification fails, later entries
// are not tried.
std::expected<void, PkiError> verify_signed_data(std::span<const Alg* const> algs, base::ByteView spki,
                                                 base::ByteView sig_alg, base::ByteView message,
                                                 base::ByteView signature) {
  auto key_alg = spki_algorithm(spki);
  if (!key_alg) return Fail(PkiError(PkiErrorKind::BadDer));
  // Separates an unknown signature algorithm from a known one with the wrong kind of key. If
  // SHA-256 ECDSA is listed for P-256 only, a P-384 key gives the second error.
  bool signature_known = false;
  for (const Alg* alg : algs) {
    AlgIds ids = ids_of(*alg);
    if (!same(ids.signature, sig_alg)) continue;
    signature_known = true;
    if (!same(ids.public_key, *key_alg)) continue;
    if (alg->verify(spki, message, signature)) return {};
    return Fail(PkiError(PkiErrorKind::InvalidSignatureForPublicKey));
  }
  if (signature_known) {
    PkiError e(PkiErrorKind::UnsupportedSignatureAlgorithmForPublicKey);
    e.signature_algorithm_id.assign(sig_alg.begin(), sig_alg.end());
    e.public_key_algorithm_id.assign(key_alg->begin(), key_alg->end());
    return Fail(std::move(e));
  }
  PkiError e(PkiErrorKind::UnsupportedSignatureAlgorithm);
  e.signature_algorithm_id.assign(sig_alg.begin(), sig_alg.end());
  for (const Alg* alg : algs) {
    base::Bytes id = signature_algorithm_id(*alg);
    // Entries that differ only in key type share a signature identifier, which is listed once.
    if (std::find(e.supported_algorithms.begin(), e.supported_algorithms.end(), id) == e.supported_algorithms.end()) {
      e.supported_algorithms.push_back(std::move(id));
    }
  }
  return Fail(std::move(e));
}

// Requires a non-null end_entity. The budget is the caller's and is used up in place, so passing
// it again continues with what is left.
std::expected<void, PkiError> build_path(const PathInput& input, Budget& budget) {
  Builder builder(input, budget);
  return builder.build(*input.end_entity, nullptr, 0, Role::EndEntity);
}

}  // namespace zelmio::tls::webpki
