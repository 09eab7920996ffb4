/*
 * Turns the reasons for refusing certificates and revocation lists into text. Certificates have
 * two forms, a sentence for people and a structured debug form; revocation lists have the debug
 * form alone. Both forms choose their branch by the type held in detail_, and the sentence form
 * falls back on the debug form for whatever has no wording of its own. Values without fields end
 * as the plain kind name from a table. The sentence form writes piece by piece to a sink and stops
 * at the first write that returns false.
 */
#include "tls/error/certificate_error.h"

#include <array>

#include "tls/error/text_support.h"

namespace zelmio::tls {

namespace {

using namespace error_text;

// Names are looked up by Kind, so the entries have to stay in the order of the enumerators:
// Kind::ExpiredContext has the value 2 and belongs to the third entry. A new kind needs its name
// at the same position here and a larger array size. A size raised without a name leaves an empty
// string at the end.
constexpr std::array<std::string_view, 22> kCertificateErrors{
    "BadEncoding",
    "Expired",
    "ExpiredContext",
    "NotValidYet",
    "NotValidYetContext",
    "Revoked",
    "UnhandledCriticalExtension",
    "UnknownIssuer",
    "UnknownRevocationStatus",
    "ExpiredRevocationList",
    "ExpiredRevocationListContext",
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "NotValidForName",
    "NotValidForNameContext",
    "InvalidPurpose",
    "InvalidPurposeContext",
    "InvalidOcspResponse",
    "ApplicationVerificationFailure",
    "Other",
};

// Runs parallel to RevocationListError::Kind, where Other stands between IssuerInvalidForCrl and
// ParseError and not at the end. Sorting or inserting on one side alone would give wrong names.
constexpr std::array<std::string_view, 14> kRevocationListErrors{
    "BadSignature",
    "UnsupportedSignatureAlgorithm",
    "UnsupportedSignatureAlgorithmContext",
    "UnsupportedSignatureAlgorithmForPublicKeyContext",
    "InvalidCrlNumber",
    "InvalidRevokedCertSerialNumber",
    "IssuerInvalidForCrl",
    "Other",
    "ParseError",
    "UnsupportedCrlVersion",
    "UnsupportedCriticalExtension",
    "UnsupportedDeltaCrl",
    "UnsupportedIndirectCrl",
    "UnsupportedRevocationReason",
};

// "D": a difference floored at 0.
std::uint64_t floor_difference(std::uint64_t later, std::uint64_t earlier) {
  // The operands are unsigned, so a plain subtraction would wrap when earlier is the larger: 90
  // against 100 gives 0 here, not a number near 2^64. For 100 against 90 the result is 10.
  return later > earlier ? later - earlier : 0;
}

// The bytes 04 03 come out as 0x0403, without quotes.
bool debug_hex_id(Fmt& f, const base::Bytes& id) { return f.write("0x" + base::hex_encode(id)); }

// Serves both CertificateError and RevocationListError, which can hold this same context type. The
// name can be a literal because the kind is spelled alike in both name tables.
bool debug_context(Fmt& f, const UnsupportedSignatureAlgorithmContext& c) {
  return debug_struct(
      f, "UnsupportedSignatureAlgorithmContext",
      {{"signature_algorithm_id", [&](Fmt& i) { return debug_bytes(i, c.signature_algorithm_id); }},
       {"supported_algorithms", [&](Fmt& i) {
          // The supported ids are written as hex through debug_hex_id, while the refused id above
          // goes through debug_bytes.
          return debug_list(i, c.supported_algorithms.size(),
                            [&](Fmt& e, std::size_t n) { return debug_hex_id(e, c.supported_algorithms[n]); });
        }}});
}

bool debug_context(Fmt& f, const UnsupportedSignatureAlgorithmForPublicKeyContext& c) {
  return debug_struct(f, "UnsupportedSignatureAlgorithmForPublicKeyContext",
                      {{"signature_algorithm_id", [&](Fmt& i) { return debug_bytes(i, c.signature_algorithm_id); }},
                       {"public_key_algorithm_id", [&](Fmt& i) { return debug_bytes(i, c.public_key_algorithm_id); }}});
}

bool debug_server_name(Fmt& f, const ServerName& name) {
  // A name that is not a DnsName is taken to be an IpAddress. std::get throws
  // std::bad_variant_access for another alternative, so a new one needs its own branch before the
  // last line.
  if (const auto* dns = std::get_if<DnsName>(&name.value)) {
    return debug_tuple(f, "DnsName", [&](Fmt& i) { return debug_quoted(i, dns->text()); });
  }
  return debug_tuple(f, "IpAddress", [&](Fmt& i) { return i.write(std::get<IpAddress>(name.value).to_string()); });
}

}  // namespace

std::string_view kind_name(CertificateError::Kind kind) { return name_at(kCertificateErrors, kind); }
std::string_view kind_name(RevocationListError::Kind kind) { return name_at(kRevocationListErrors, kind); }

bool KeyUsagePurpose::write_display(TextSink& sink) const {
  switch (kind) {
    case Kind::ClientAuth: return sink.write("client authentication");
    case Kind::ServerAuth: return sink.write("server authentication");
    case Kind::Other: break;
  }
  // Reached for Other. The arcs are joined by a comma and a space, so 1, 3 and 6 give "1, 3, 6"
  // and not the dotted form. An empty list writes nothing and counts as success.
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    if (i > 0 && !sink.write(", ")) return false;
    if (!write_number(sink, arcs[i])) return false;
  }
  return true;
}

bool KeyUsagePurpose::fmt_debug(Fmt& f) const {
  switch (kind) {
    case Kind::ClientAuth: return f.write("ClientAuth");
    case Kind::ServerAuth: return f.write("ServerAuth");
    case Kind::Other: break;
  }
  return debug_tuple(f, "Other", [&](Fmt& i) {
    return debug_list(i, arcs.size(), [&](Fmt& e, std::size_t n) { return debug_decimal(e, arcs[n]); });
  });
}

// Tests the held type, not kind_. An error built from the bare kind ExpiredContext has no times to
// show, so it passes every branch and ends in the debug text, which is then just the kind's name.
bool CertificateError::write_display(TextSink& sink) const {
  if (const auto* c = std::get_if<ExpiredContext>(&detail_)) {
    // Time 1000 with not_after 400 ends in "(600 seconds ago)". If the verification time is not
    // past the limit, the floor gives 0.
    return sink.write("certificate expired: verification time ") && write_number(sink, c->time.secs) &&
           sink.write(" (UNIX), but certificate is not valid after ") && write_number(sink, c->not_after.secs) &&
           sink.write(" (") && write_number(sink, floor_difference(c->time.secs, c->not_after.secs)) &&
           sink.write(" seconds ago)");
  }
  // The operands change places against the expired case, since here the limit lies ahead: time
  // 1000 and not_before 1300 give 300 seconds.
  if (const auto* c = std::get_if<NotValidYetContext>(&detail_)) {
    return sink.write("certificate not valid yet: verification time ") && write_number(sink, c->time.secs) &&
           sink.write(" (UNIX), but certificate is not valid before ") && write_number(sink, c->not_before.secs) &&
           sink.write(" (") && write_number(sink, floor_difference(c->not_before.secs, c->time.secs)) &&
           sink.write(" seconds in future)");
  }
  if (const auto* c = std::get_if<ExpiredRevocationListContext>(&detail_)) {
    return sink.write("certificate revocation list expired: verification time ") &&
           write_number(sink, c->time.secs) && sink.write(" (UNIX), but CRL is not valid after ") &&
           write_number(sink, c->next_update.secs) && sink.write(" (") &&
           write_number(sink, floor_difference(c->time.secs, c->next_update.secs)) && sink.write(" seconds ago)");
  }
  if (const auto* c = std::get_if<NotValidForNameContext>(&detail_)) {
    if (!sink.write("certificate not valid for name ") || !sink.write(c->expected.to_string()) ||
        !sink.write("; certificate ")) {
      return false;
    }
    const auto& names = c->presented;
    // Has to come before "is only valid for ", because that wording needs at least one name after
    // it.
    if (names.empty()) return sink.write("is not valid for any names (according to its subjectAltName extension)");
    if (!sink.write("is only valid for ")) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The last separator is " or ": three names give "a, b or c" and two give "a or b". A single
      // name gets no separator because i is 0.
      if (i > 0 && !sink.write(i + 1 == names.size() ? " or " : ", ")) return false;
      if (!sink.write(names[i])) return false;
    }
    return true;
  }
  if (const auto* c = std::get_if<InvalidPurposeContext>(&detail_)) {
    // Both sides use the wording of KeyUsagePurpose, so a required ServerAuth against a presented
    // ClientAuth ends in "for server authentication, allows client authentication".
    if (!sink.write("certificate does not allow extended key usage for ") || !c->required.write_display(sink) ||
        !sink.write(", allows ")) {
      return false;
    }
    for (std::size_t i = 0; i < c->presented.size(); ++i) {
      if (i > 0 && !sink.write(", ")) return false;
      if (!c->presented[i].write_display(sink)) return false;
    }
    return true;
  }
  // Takes the kinds without fields, the two unsupported-algorithm contexts and OtherError.
  // fmt_debug does not call write_display, so the fallback cannot come back here.
  return write_debug_of(sink, *this);
}

// A context is written as a struct with its field names, a wrapped OtherError as a tuple, and the
// rest as the bare name. The name comes from kind_, which the context constructors keep in step
// with detail_.
bool CertificateError::fmt_debug(Fmt& f) const {
  auto name = kind_name(kind_);
  if (const auto* c = std::get_if<ExpiredContext>(&detail_)) {
    return debug_struct(f, name, {{"time", [&](Fmt& i) { return debug_unix_time(i, c->time); }},
                                  {"not_after", [&](Fmt& i) { return debug_unix_time(i, c->not_after); }}});
  }
  if (const auto* c = std::get_if<NotValidYetContext>(&detail_)) {
    return debug_struct(f, name, {{"time", [&](Fmt& i) { return debug_unix_time(i, c->time); }},
                                  {"not_before", [&](Fmt& i) { return debug_unix_time(i, c->not_before); }}});
  }
  if (const auto* c = std::get_if<ExpiredRevocationListContext>(&detail_)) {
    return debug_struct(f, name, {{"time", [&](Fmt& i) { return debug_unix_time(i, c->time); }},
                                  {"next_update", [&](Fmt& i) { return debug_unix_time(i, c->next_update); }}});
  }
  if (const auto* c = std::get_if<UnsupportedSignatureAlgorithmContext>(&detail_)) return debug_context(f, *c);
  if (const auto* c = std::get_if<UnsupportedSignatureAlgorithmForPublicKeyContext>(&detail_)) {
    return debug_context(f, *c);
  }
  if (const auto* c = std::get_if<NotValidForNameContext>(&detail_)) {
    return debug_struct(f, name, {{"expected", [&](Fmt& i) { return debug_server_name(i, c->expected); }},
                                  {"presented", [&](Fmt& i) {
                                     return debug_list(i, c->presented.size(), [&](Fmt& e, std::size_t n) {
                                       return debug_quoted(e, c->presented[n]);
                                     });
                                   }}});
  }
  if (const auto* c = std::get_if<InvalidPurposeContext>(&detail_)) {
    return debug_struct(f, name, {{"required", [&](Fmt& i) { return c->required.fmt_debug(i); }},
                                  {"presented", [&](Fmt& i) {
                                     return debug_list(i, c->presented.size(), [&](Fmt& e, std::size_t n) {
                                       return c->presented[n].fmt_debug(e);
                                     });
                                   }}});
  }
  // An error built from the bare Kind::Other holds no OtherError, so it skips this tuple and
  // prints as its name alone.
  if (const auto* e = std::get_if<OtherError>(&detail_)) {
    return debug_tuple(f, name, [&](Fmt& i) { return e->fmt_debug(i); });
  }
  return f.write(name);
}

// The lambda returns nothing, so a false result from write_display does not reach the caller of
// display().
std::string CertificateError::display() const {
  return collect_text([&](TextSink& sink) { write_display(sink); });
}

// Shares debug_context with CertificateError, so the same algorithm context reads the same in both
// errors.
bool RevocationListError::fmt_debug(Fmt& f) const {
  if (const auto* c = std::get_if<UnsupportedSignatureAlgorithmContext>(&detail_)) return debug_context(f, *c);
  if (const auto* c = std::get_if<UnsupportedSignatureAlgorithmForPublicKeyContext>(&detail_)) {
    return debug_context(f, *c);
  }
  if (const auto* e = std::get_if<OtherError>(&detail_)) {
    return debug_tuple(f, kind_name(kind_), [&](Fmt& i) { return e->fmt_debug(i); });
  }
  return f.write(kind_name(kind_));
}

}  // namespace zelmio::tls
