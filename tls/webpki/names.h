#pragma once
// Names in certificates: matching the server name against the end entity's
// subjectAltName entries (the subject's common name is never used), the text
// form of those entries for error reports, and RFC 5280 name constraints
// (section 4.2.1.10) over DNS names, IP addresses and directory names.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tls/server_name.h"
#include "tls/webpki/cert.h"

namespace zelmio::tls::webpki {

// Whether some subjectAltName entry names the server: an iPAddress entry of
// the same bytes for an address, a dNSName entry for a DNS name (a leftmost
// "*" label stands for exactly one label; malformed entries are skipped).
bool valid_for_name(const Cert& cert, const ServerName& name);

// The subjectAltName entries as texts, in certificate order:
// DnsName("example.com"), IpAddress(192.0.2.1), ...
std::vector<std::string> presented_names(const Cert& cert);

// A presented dNSName against a reference name, both ASCII; false for a
// presented name that is malformed.
bool dns_name_matches(std::string_view presented, std::string_view reference);

// Checks every name `cert` presents (its subject and subjectAltName entries)
// against a NameConstraints element. Each name-against-subtree comparison
// takes one from `comparisons_left`; running out is a fatal failure.
[[nodiscard]] std::expected<void, PkiError> check_name_constraints(base::ByteView name_constraints, const Cert& cert,
                                                     std::size_t& comparisons_left);

}  // namespace zelmio::tls::webpki
