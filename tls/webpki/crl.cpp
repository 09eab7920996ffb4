/*
 * Reads certificate revocation lists into self-contained Crl objects and answers whether one of
 * them revokes a certificate. parse_crl checks the form of a list, its entries and its extensions,
 * but not its signature or its age. That is left to check_revocation, which picks a list by issuer
 * name and scope, verifies it with the issuer's key, optionally enforces its expiry and then
 * searches the serial numbers. The scope flags that read_distribution_point stores on the Crl
 * steer that choice.
 */
#include "tls/webpki/crl.h"

#include <algorithm>
#include <memory>

#include "tls/webpki/path.h"

namespace zelmio::tls::webpki {

namespace {

using Fail = std::unexpected<PkiError>;
Fail fail(PkiErrorKind kind) { return Fail(PkiError(kind)); }

constexpr std::uint8_t kCrlNumberOid[] = {0x55, 0x1d, 0x14};
constexpr std::uint8_t kReasonCodeOid[] = {0x55, 0x1d, 0x15};
constexpr std::uint8_t kInvalidityDateOid[] = {0x55, 0x1d, 0x18};
constexpr std::uint8_t kDeltaCrlIndicatorOid[] = {0x55, 0x1d, 0x1b};
constexpr std::uint8_t kIssuingDistributionPointOid[] = {0x55, 0x1d, 0x1c};
constexpr std::uint8_t kCertificateIssuerOid[] = {0x55, 0x1d, 0x1d};
constexpr std::uint8_t kAuthorityKeyIdOid[] = {0x55, 0x1d, 0x23};

// cRLSign (RFC 5280 4.2.1.3).
constexpr std::uint16_t kCrlSign = 1u << 6;

bool is(base::ByteView oid, base::ByteView want) { return std::ranges::equal(oid, want); }

// IssuingDistributionPoint (RFC 5280 5.2.5): a list may be limited to end
// entities or to CAs; lists limited to some reasons or to attribute
// certificates, or naming other issuers' certificates, are refused.
std::expected<void, PkiError> read_distribution_point(base::ByteView value, Crl& crl) {
  DerInput outer(value);
  auto seq = outer.expect(tag::kSequence);
  if (!seq || !outer.at_end()) return fail(PkiErrorKind::BadDer);
  DerInput in(seq->content);
  // The context tag replaces the BOOLEAN tag, so only the content is left to test. An absent flag
  // keeps its default of false.
  auto flag = [](const Der& e) { return !e.content.empty() && e.content[0] != 0; };
  while (!in.at_end()) {
    auto e = in.read();
    if (!e) return fail(PkiErrorKind::BadDer);
    switch (e->tag) {
      case 0xa0: break;  // distributionPoint: where the list lives
      case 0x81: crl.only_end_entities = flag(*e); break;
      case 0x82: crl.only_cas = flag(*e); break;
      // This field is a set of reasons rather than a boolean, so its presence alone is enough to
      // refuse the list.
      case 0x83: return fail(PkiErrorKind::UnsupportedRevocationReason);  // onlySomeReasons
      case 0x84:
        if (flag(*e)) return fail(PkiErrorKind::UnsupportedIndirectCrl);
        break;
      case 0x85:
        if (flag(*e)) return fail(PkiErrorKind::UnsupportedRevocationReason);  // attribute certificates only
        break;
      default: return fail(PkiErrorKind::BadDer);
    }
  }
  // With both flags set, the scope test in check_revocation would skip the list for every
  // certificate.
  if (crl.only_end_entities && crl.only_cas) return fail(PkiErrorKind::BadDer);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const Crl>, PkiError> parse_crl(base::ByteView input) {
  auto crl = std::make_shared<Crl>();
  // The input is copied before anything is parsed, so every view below points into the object's
  // own buffer and the caller may free the input. Copying a Crl by value would leave the copy's
  // views on the original's bytes.
  crl->der.assign(input.begin(), input.end());
  auto signed_data = read_signed_data(crl->der);
  if (!signed_data) return std::unexpected(signed_data.error());
  crl->tbs = signed_data->tbs;
  crl->signature_algorithm = signed_data->signature_algorithm;
  crl->signature = signed_data->signature;

  DerInput tbs_outer(crl->tbs);
  DerInput in(tbs_outer.read()->content);
  // Only version 2 lists carry the extensions their meaning depends on.
  auto version = in.read_tag(tag::kInteger);
  // The encoded value 1 means version 2. A version 1 list has no version field, so read_tag finds
  // nothing and it fails here too.
  if (!version || version->content.size() != 1 || version->content[0] != 1) {
    return fail(PkiErrorKind::UnsupportedCrlVersion);
  }
  auto inner_alg = in.expect(tag::kSequence);
  if (!inner_alg) return fail(PkiErrorKind::BadDer);
  if (!std::ranges::equal(inner_alg->whole, crl->signature_algorithm)) {
    return fail(PkiErrorKind::SignatureAlgorithmMismatch);
  }
  auto issuer = in.expect(tag::kSequence);
  if (!issuer) return fail(PkiErrorKind::BadDer);
  crl->issuer = issuer->whole;
  auto this_update = in.read();
  // nextUpdate is required. If it is left out, the element after it is read in its place and
  // parse_time refuses its tag, or nothing is left and the result is BadDer.
  auto next_update = in.read();
  if (!this_update || !next_update) return fail(PkiErrorKind::BadDer);
  auto t1 = parse_time(this_update->tag, this_update->content);
  auto t2 = parse_time(next_update->tag, next_update->content);
  if (!t1 || !t2) return fail(PkiErrorKind::BadDerTime);
  crl->this_update = *t1;
  crl->next_update = *t2;

  if (auto revoked = in.read_tag(tag::kSequence)) {
    DerInput entries(revoked->content);
    while (!entries.at_end()) {
      auto entry = entries.expect(tag::kSequence);
      if (!entry) return fail(PkiErrorKind::BadDer);
      DerInput e(entry->content);
      auto serial = e.expect(tag::kInteger);
      auto date = e.read();
      if (!serial || !date) return fail(PkiErrorKind::BadDer);
      // The kinds that check_serial reports are replaced, so the error points at a list entry and
      // not at the serial of a certificate.
      if (!check_serial(serial->content)) return fail(PkiErrorKind::InvalidRevokedCertSerialNumber);
      if (!parse_time(date->tag, date->content)) return fail(PkiErrorKind::BadDerTime);
      if (auto exts = e.read_tag(tag::kSequence)) {
        auto r = for_each_extension(exts->content, [](const Extension& x) -> std::expected<void, PkiError> {
          // Such an entry would belong to another issuer, which a bare list of serials cannot
          // express, so it is refused whether critical or not.
          if (is(x.oid, kCertificateIssuerOid)) return fail(PkiErrorKind::UnsupportedIndirectCrl);
          // Accepted unread, even when critical: a listed serial counts as revoked whatever its
          // reason or date.
          if (is(x.oid, kReasonCodeOid) || is(x.oid, kInvalidityDateOid)) return {};
          if (x.critical) return fail(PkiErrorKind::UnsupportedCriticalExtension);
          return {};
        });
        if (!r) return std::unexpected(r.error());
      }
      if (!e.at_end()) return fail(PkiErrorKind::BadDer);
      crl->revoked_serials.push_back(serial->content);
    }
  }
  if (auto exts = in.read_tag(0xa0)) {
    DerInput wrapped(exts->content);
    auto list = wrapped.expect(tag::kSequence);
    if (!list || !wrapped.at_end()) return fail(PkiErrorKind::BadDer);
    bool has_number = false;
    auto r = for_each_extension(list->content, [&](const Extension& x) -> std::expected<void, PkiError> {
      if (is(x.oid, kCrlNumberOid)) {
        DerInput v(x.value);
        auto n = v.expect(tag::kInteger);
        // A non-negative integer of at most 20 octets (RFC 5280 5.2.3).
        if (!n || !v.at_end() || n->content.empty() || (n->content[0] & 0x80) || n->content.size() > 21 ||
            (n->content.size() == 21 && n->content[0] != 0)) {
          return fail(PkiErrorKind::InvalidCrlNumber);
        }
        has_number = true;
        return {};
      }
      // A delta list holds only changes to a base list, so taking it as complete would miss
      // revocations. It is refused even if the extension is not marked critical.
      if (is(x.oid, kDeltaCrlIndicatorOid)) return fail(PkiErrorKind::UnsupportedDeltaCrl);
      if (is(x.oid, kIssuingDistributionPointOid)) return read_distribution_point(x.value, *crl);
      if (is(x.oid, kAuthorityKeyIdOid)) return {};
      if (x.critical) return fail(PkiErrorKind::UnsupportedCriticalExtension);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    (void)has_number;
  }
  if (!in.at_end()) return fail(PkiErrorKind::BadDer);
  return std::shared_ptr<const Crl>(std::move(crl));
}

std::expected<void, PkiError> check_revocation(const RevocationOptions& options, const Cert& cert, bool end_entity,
                                               base::ByteView issuer_spki, std::optional<std::uint16_t> issuer_key_usage,
                                               std::span<const SignatureVerificationAlgorithm* const> algorithms,
                                               std::int64_t now, std::size_t& signatures_left) {
  // With no lists there is no revocation checking at all, and UnknownStatus::Deny has no effect.
  if (options.crls.empty()) return {};
  if (options.depth == RevocationDepth::EndEntity && !end_entity) return {};
  const Crl* list = nullptr;
  for (const auto& c : options.crls) {
    if ((c->only_end_entities && !end_entity) || (c->only_cas && end_entity)) continue;
    // The first list whose scope and issuer name fit is the only one consulted, so the order of
    // options.crls matters when an issuer has several. Names must be equal byte for byte.
    if (std::ranges::equal(c->issuer, cert.issuer)) {
      list = c.get();
      break;
    }
  }
  if (!list) {
    if (options.unknown == UnknownStatus::Deny) return fail(PkiErrorKind::UnknownRevocationStatus);
    return {};
  }
  // An absent key usage puts no limit on the key; one that is present must include list signing.
  if (issuer_key_usage && !(*issuer_key_usage & kCrlSign)) return fail(PkiErrorKind::IssuerNotCrlSigner);
  // The budget is tested before the decrement, since an unsigned zero would wrap to a huge count.
  // It is spent even when the signature then fails.
  if (signatures_left == 0) return fail(PkiErrorKind::MaximumSignatureChecksExceeded);
  --signatures_left;
  auto signed_ok = verify_signed_data(algorithms, issuer_spki, list->signature_algorithm, list->tbs, list->signature);
  if (!signed_ok) {
    // The kind is renamed so the caller can tell a bad list signature from a bad certificate
    // signature.
    PkiError e = signed_ok.error();
    switch (e.kind) {
      case PkiErrorKind::InvalidSignatureForPublicKey: e.kind = PkiErrorKind::CrlBadSignature; break;
      case PkiErrorKind::UnsupportedSignatureAlgorithm: e.kind = PkiErrorKind::CrlUnsupportedSignatureAlgorithm; break;
      case PkiErrorKind::UnsupportedSignatureAlgorithmForPublicKey:
        e.kind = PkiErrorKind::CrlUnsupportedSignatureAlgorithmForPublicKey;
        break;
      default: break;
    }
    return Fail(std::move(e));
  }
  // A list is still current at the very second of next_update.
  if (options.expiration == CrlExpiration::Enforce && now > list->next_update) {
    PkiError e(PkiErrorKind::CrlExpired);
    // The error fields are unsigned, so times before 1970 are clamped to 0.
    e.time = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
    e.bound = static_cast<std::uint64_t>(std::max<std::int64_t>(list->next_update, 0));
    return Fail(std::move(e));
  }
  for (auto serial : list->revoked_serials) {
    if (std::ranges::equal(serial, cert.serial)) return fail(PkiErrorKind::CertRevoked);
  }
  return {};
}

}  // namespace zelmio::tls::webpki
