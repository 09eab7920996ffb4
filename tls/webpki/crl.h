#pragma once
// Certificate revocation lists (RFC 5280 section 5): strict reading of
// version 2 lists, and the revocation status of a certificate under the
// lists given, checked while a path is built. Lists this validator cannot
// evaluate soundly (delta lists, indirect lists, lists partitioned by
// reasons) are refused when they are read.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "tls/crypto/crypto.h"
#include "tls/webpki/cert.h"

namespace zelmio::tls::webpki {

// A parsed list; owns its DER.
struct Crl {
  base::Bytes der;
  base::ByteView tbs;
  base::ByteView signature_algorithm;
  base::ByteView signature;
  base::ByteView issuer;  // Name, whole element
  std::int64_t this_update = 0;
  std::int64_t next_update = 0;
  std::vector<base::ByteView> revoked_serials;  // INTEGER contents
  // Scope from an issuing distribution point.
  bool only_end_entities = false;
  bool only_cas = false;
};

[[nodiscard]] std::expected<std::shared_ptr<const Crl>, PkiError> parse_crl(base::ByteView der);

enum class RevocationDepth : std::uint8_t { EndEntity, Chain };
enum class UnknownStatus : std::uint8_t { Allow, Deny };
enum class CrlExpiration : std::uint8_t { Enforce, Ignore };

struct RevocationOptions {
  std::span<const std::shared_ptr<const Crl>> crls;
  RevocationDepth depth = RevocationDepth::Chain;
  UnknownStatus unknown = UnknownStatus::Allow;
  CrlExpiration expiration = CrlExpiration::Ignore;
};

// The status of `cert`, issued by the holder of `issuer_spki` (whose key
// usage, when the issuer is a certificate that lists one, must allow list
// signing). Each list signature check takes one from `signatures_left`.
[[nodiscard]] std::expected<void, PkiError> check_revocation(const RevocationOptions& options, const Cert& cert, bool end_entity,
                                               base::ByteView issuer_spki, std::optional<std::uint16_t> issuer_key_usage,
                                               std::span<const SignatureVerificationAlgorithm* const> algorithms,
                                               std::int64_t now, std::size_t& signatures_left);

}  // namespace zelmio::tls::webpki
