/*
 * Turns DER bytes into the views and values that certificate path validation works with.
 * parse_cert drives it: read_signed_data splits the outer structure, the fields of the signed part
 * are read in their fixed order, and read_extensions fills the optional members of the same Cert.
 * Each read consumes from a DerInput, so the calls have to follow the encoding order, and an
 * at_end test after them catches leftover elements. Failures come back as a PkiError, without a
 * partly filled Cert. read_signed_data, parse_time and check_serial also serve the revocation list
 * reader.
 */
#include "tls/webpki/cert.h"

#include <algorithm>

namespace zelmio::tls::webpki {

namespace {

using Fail = std::unexpected<PkiError>;
Fail fail(PkiErrorKind kind) { return Fail(PkiError(kind)); }

// Reads n decimal digits at offset at into out. There is no bounds check here, so the caller must
// have tested the length first, as parse_time does; on failure out holds a partial value.
bool digits(base::ByteView s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and needs no special case.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// DER INTEGER content that is minimal and fits; negative values refused.
std::optional<std::uint64_t> small_unsigned(base::ByteView c) {
  // At most 8 bytes with the top bit clear, so the shifts below cannot overflow.
  if (c.empty() || c.size() > 8 || (c[0] & 0x80)) return std::nullopt;
  // A leading zero is allowed only when the next byte has its top bit set: 00 80 is 128, while 00
  // 7f is refused because 7f alone says the same.
  if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : c) v = (v << 8) | b;
  return v;
}

constexpr std::uint8_t kBasicConstraintsOid[] = {0x55, 0x1d, 0x13};
constexpr std::uint8_t kKeyUsageOid[] = {0x55, 0x1d, 0x0f};
constexpr std::uint8_t kExtKeyUsageOid[] = {0x55, 0x1d, 0x25};
constexpr std::uint8_t kSubjectAltNameOid[] = {0x55, 0x1d, 0x11};
constexpr std::uint8_t kNameConstraintsOid[] = {0x55, 0x1d, 0x1e};

std::expected<BasicConstraints, PkiError> read_basic_constraints(base::ByteView value) {
  DerInput outer(value);
  auto seq = outer.expect(tag::kSequence);
  if (!seq || !outer.at_end()) return fail(PkiErrorKind::ExtensionValueInvalid);
  DerInput in(seq->content);
  BasicConstraints bc;
  if (auto b = in.read_tag(tag::kBoolean)) {
    // DER leaves out a default FALSE; TRUE is 0xFF.
    if (b->content.size() != 1 || b->content[0] != 0xff) return fail(PkiErrorKind::ExtensionValueInvalid);
    bc.ca = true;
  }
  if (auto n = in.read_tag(tag::kInteger)) {
    auto v = small_unsigned(n->content);
    if (!v) return fail(PkiErrorKind::ExtensionValueInvalid);
    bc.path_len = *v;
  }
  // Elements out of order or repeated are still unread here, and so are refused.
  if (!in.at_end()) return fail(PkiErrorKind::ExtensionValueInvalid);
  return bc;
}

std::expected<std::uint16_t, PkiError> read_key_usage(base::ByteView value) {
  DerInput outer(value);
  auto bits = outer.expect(tag::kBitString);
  // The first content byte counts the unused bits, so it is at most 7, and one or two bytes of
  // flags must follow.
  if (!bits || !outer.at_end() || bits->content.size() < 2 || bits->content.size() > 3 || bits->content[0] > 7) {
    return fail(PkiErrorKind::ExtensionValueInvalid);
  }
  std::uint16_t out = 0;
  for (std::size_t i = 1; i < bits->content.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      // Bit 0 is the top bit of the first flag byte. Content 01 06 sets bits 5 and 6, giving 0x60,
      // in the numbering that kKeyCertSign uses.
      if (bits->content[i] & (0x80 >> b)) out |= static_cast<std::uint16_t>(1u << ((i - 1) * 8 + b));
    }
  }
  return out;
}

// The contents of a SEQUENCE that fills the whole value.
std::optional<base::ByteView> sequence_contents(base::ByteView value) {
  DerInput in(value);
  auto seq = in.expect(tag::kSequence);
  if (!seq || !in.at_end()) return std::nullopt;
  return seq->content;
}

std::expected<void, PkiError> read_extensions(base::ByteView content, Cert& cert) {
  if (content.empty()) return fail(PkiErrorKind::MalformedExtensions);
  return for_each_extension(content, [&](const Extension& x) -> std::expected<void, PkiError> {
    auto is = [&](base::ByteView want) { return std::ranges::equal(x.oid, want); };
    auto once = [](auto& slot) { return !slot.has_value(); };
    if (is(kBasicConstraintsOid)) {
      // A second copy is refused, since accepting it would let it replace the first.
      if (!once(cert.basic_constraints)) return fail(PkiErrorKind::ExtensionValueInvalid);
      auto bc = read_basic_constraints(x.value);
      if (!bc) return std::unexpected(bc.error());
      cert.basic_constraints = *bc;
    } else if (is(kKeyUsageOid)) {
      if (!once(cert.key_usage)) return fail(PkiErrorKind::ExtensionValueInvalid);
      auto ku = read_key_usage(x.value);
      if (!ku) return std::unexpected(ku.error());
      cert.key_usage = *ku;
    } else if (is(kExtKeyUsageOid)) {
      if (!once(cert.eku)) return fail(PkiErrorKind::ExtensionValueInvalid);
      auto seq = sequence_contents(x.value);
      if (!seq) return fail(PkiErrorKind::ExtensionValueInvalid);
      if (seq->empty()) return fail(PkiErrorKind::EmptyEkuExtension);
      DerInput oids(*seq);
      while (!oids.at_end()) {
        if (!oids.expect(tag::kOid)) return fail(PkiErrorKind::ExtensionValueInvalid);
      }
      cert.eku = *seq;
    } else if (is(kSubjectAltNameOid)) {
      if (!once(cert.subject_alt_name)) return fail(PkiErrorKind::ExtensionValueInvalid);
      auto seq = sequence_contents(x.value);
      if (!seq) return fail(PkiErrorKind::ExtensionValueInvalid);
      // Only the enclosing SEQUENCE is checked here; the names inside are parsed when names.cpp
      // walks them.
      cert.subject_alt_name = *seq;
    } else if (is(kNameConstraintsOid)) {
      if (!once(cert.name_constraints)) return fail(PkiErrorKind::ExtensionValueInvalid);
      if (!sequence_contents(x.value)) return fail(PkiErrorKind::MalformedNameConstraint);
      // Kept with its SEQUENCE header, unlike the two above, because check_name_constraints reads
      // that header again.
      cert.name_constraints = x.value;
    } else if (x.critical) {
      return fail(PkiErrorKind::UnsupportedCriticalExtension);
    }
    return {};
  });
}

// An AlgorithmIdentifier: a SEQUENCE that starts with an OID.
bool algorithm_identifier(const Der& e) {
  if (e.tag != tag::kSequence) return false;
  DerInput in(e.content);
  return in.expect(tag::kOid).has_value();
}

}  // namespace

std::optional<std::int64_t> parse_time(std::uint8_t t, base::ByteView c) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t at = 0;
  if (t == tag::kUtcTime) {
    // The exact length covers every index read below, up to the final Z at offset 12 here and 14
    // in the other form.
    if (c.size() != 13 || !digits(c, 0, 2, year)) return std::nullopt;
    // Two-digit years run from 1950 to 2049: 50 becomes 1950 and 49 becomes 2049.
    year += year >= 50 ? 1900 : 2000;
    at = 2;
  } else if (t == tag::kGeneralizedTime) {
    if (c.size() != 15 || !digits(c, 0, 4, year)) return std::nullopt;
    at = 4;
  } else {
    return std::nullopt;
  }
  if (!digits(c, at, 2, month) || !digits(c, at + 2, 2, day) || !digits(c, at + 4, 2, hour) ||
      !digits(c, at + 6, 2, minute) || !digits(c, at + 8, 2, second) || c[at + 10] != 'Z') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // Computed only after the month range test, which keeps the table index within bounds.
  int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::expected<SignedData, PkiError> read_signed_data(base::ByteView der) {
  DerInput top(der);
  auto outer = top.expect(tag::kSequence);
  if (!outer) return fail(PkiErrorKind::BadDer);
  if (!top.at_end()) return fail(PkiErrorKind::TrailingData);
  DerInput parts(outer->content);
  auto tbs = parts.expect(tag::kSequence);
  auto sig_alg = parts.read();
  auto sig = parts.expect(tag::kBitString);
  if (!tbs || !sig_alg || !algorithm_identifier(*sig_alg) || !sig) return fail(PkiErrorKind::BadDer);
  if (!parts.at_end()) return fail(PkiErrorKind::TrailingData);
  // No unused bits: signatures are whole bytes.
  if (sig->content.empty() || sig->content[0] != 0) return fail(PkiErrorKind::BadDer);
  // tbs keeps its header because the signature is computed over the whole encoding. The leading
  // byte of the BIT STRING, the unused-bit count, is dropped.
  return SignedData{tbs->whole, sig_alg->whole, sig->content.subspan(1)};
}

std::expected<void, PkiError> check_serial(base::ByteView s) {
  // A first byte that merely repeats the sign of the next is redundant: 00 before a clear top bit,
  // ff before a set one. One number thus has one encoding, which the byte comparison of serials in
  // check_revocation relies on.
  if (s.empty() || (s.size() > 1 && s[0] == 0 && !(s[1] & 0x80)) ||
      (s.size() > 1 && s[0] == 0xff && (s[1] & 0x80))) {
    return fail(PkiErrorKind::BadDer);
  }
  if (s.size() > 21 || (s.size() == 21 && s[0] != 0)) return fail(PkiErrorKind::InvalidSerialNumber);
  return {};
}

std::expected<Cert, PkiError> parse_cert(base::ByteView der, VersionRule rule) {
  Cert cert;
  cert.der = der;
  auto signed_data = read_signed_data(der);
  if (!signed_data) return std::unexpected(signed_data.error());
  cert.tbs = signed_data->tbs;
  cert.signature_algorithm = signed_data->signature_algorithm;
  cert.signature = signed_data->signature;

  DerInput tbs_outer(cert.tbs);
  // The result of read needs no test: read_signed_data has already matched tbs as a whole
  // SEQUENCE.
  DerInput in(tbs_outer.read()->content);
  if (auto v = in.read_tag(0xa0)) {
    DerInput vi(v->content);
    auto n = vi.expect(tag::kInteger);
    if (!n || !vi.at_end()) return fail(PkiErrorKind::BadDer);
    auto value = small_unsigned(n->content);
    // The encoded value 2 means version 3. An unreadable integer gives nullopt, which also differs
    // from 2u, so it ends here too.
    if (value != 2u) return fail(PkiErrorKind::UnsupportedCertVersion);
    cert.version = 3;
  } else {
    if (rule != VersionRule::AllowV1) return fail(PkiErrorKind::UnsupportedCertVersion);
    cert.version = 1;
  }
  auto serial = in.expect(tag::kInteger);
  if (!serial) return fail(PkiErrorKind::BadDer);
  if (auto ok = check_serial(serial->content); !ok) return std::unexpected(ok.error());
  cert.serial = serial->content;
  auto inner_alg = in.read();
  if (!inner_alg || !algorithm_identifier(*inner_alg)) return fail(PkiErrorKind::BadDer);
  // The outer identifier lies outside the signed bytes, so it must equal the signed inner one byte
  // for byte, parameters included.
  if (!std::ranges::equal(inner_alg->whole, cert.signature_algorithm)) {
    return fail(PkiErrorKind::SignatureAlgorithmMismatch);
  }
  auto issuer = in.expect(tag::kSequence);
  auto validity = in.expect(tag::kSequence);
  auto subject = in.expect(tag::kSequence);
  auto spki = in.expect(tag::kSequence);
  if (!issuer || !validity || !subject || !spki) return fail(PkiErrorKind::BadDer);
  cert.issuer = issuer->whole;
  cert.subject = subject->whole;
  cert.spki = spki->whole;

  DerInput times(validity->content);
  auto nb = times.read();
  auto na = times.read();
  if (!nb || !na || !times.at_end()) return fail(PkiErrorKind::BadDer);
  auto not_before = parse_time(nb->tag, nb->content);
  auto not_after = parse_time(na->tag, na->content);
  if (!not_before || !not_after) return fail(PkiErrorKind::BadDerTime);
  cert.not_before = *not_before;
  cert.not_after = *not_after;

  DerInput key(spki->content);
  auto key_alg = key.read();
  auto key_bits = key.expect(tag::kBitString);
  if (!key_alg || !algorithm_identifier(*key_alg) || !key_bits || !key.at_end()) return fail(PkiErrorKind::BadDer);
  cert.spki_algorithm = key_alg->whole;

  // Unique identifiers (version 2 and later) are read past and ignored.
  (void)in.read_tag(0x81);
  (void)in.read_tag(0x82);
  if (auto exts = in.read_tag(0xa3)) {
    // Extensions exist only in version 3, so a version 1 certificate with this field is refused
    // even under AllowV1.
    if (cert.version != 3) return fail(PkiErrorKind::BadDer);
    DerInput ei(exts->content);
    auto seq = ei.expect(tag::kSequence);
    if (!seq || !ei.at_end()) return fail(PkiErrorKind::BadDer);
    if (auto r = read_extensions(seq->content, cert); !r) return std::unexpected(r.error());
  }
  // Optional fields that are out of order, repeated or unknown are left unread by the steps above
  // and end up here.
  if (!in.at_end()) return fail(PkiErrorKind::BadDer);
  return cert;
}

}  // namespace zelmio::tls::webpki
