/*
 * Decides which names a certificate speaks for. Three entry points share one walker over the
 * subject alternative names: valid_for_name compares the entries with the wanted server name,
 * presented_names renders them as text, and check_name_constraints holds them and the subject
 * against permitted and excluded subtrees. Names are kept apart by type, so an address is never
 * compared with a DNS name. The constraint check draws on a comparison budget that belongs to the
 * caller.
 */
#include "tls/webpki/names.h"

#include <algorithm>
#include <functional>

namespace zelmio::tls::webpki {

namespace {

// GeneralName tags (RFC 5280 4.2.1.6), context-specific.
constexpr std::uint8_t kRfc822Name = 0x81, kDnsName = 0x82, kDirectoryName = 0xa4, kUri = 0x86, kIpAddress = 0x87;

std::string_view as_text(base::ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal takes its length from a alone.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equal_ignoring_case(s.substr(s.size() - suffix.size()), suffix);
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A presented DNS identifier: labels of 1 to 63 characters, no trailing dot;
// with `allow_wildcard` the first label may be "*" when two or more labels
// follow it.
bool valid_dns_id(std::string_view s, bool allow_wildcard) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t labels = 0;
  bool wildcard = false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    // The asterisk counts only as the entire first label. In f*o.example.com it falls to the
    // character test, which refuses it.
    if (labels == 0 && allow_wildcard && label == "*") {
      wildcard = true;
    } else if (label.front() == '-' || label.back() == '-' || !std::all_of(label.begin(), label.end(), label_char)) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // With a wildcard, *.example.com has three labels and passes, while *.com has two and does not.
  return !wildcard || labels >= 3;
}

bool is_wildcard(std::string_view s) { return s.size() > 2 && s[0] == '*' && s[1] == '.'; }

// False means either a malformed element or that f asked to stop. A caller for which the
// difference matters has to record the reason itself, as check_name_constraints does.
template <class F>
bool for_each_general_name(base::ByteView names, F&& f) {
  DerInput in(names);
  while (!in.at_end()) {
    auto e = in.read();
    if (!e) return false;
    if (!f(e->tag, e->content)) return false;
  }
  return true;
}

// b must hold 4 or 16 bytes, as presented_names makes sure, because the copy into octets has no
// bound of its own.
std::string ip_text(base::ByteView b) {
  IpAddress ip;
  ip.is_v6 = b.size() == 16;
  std::copy(b.begin(), b.end(), ip.octets.begin());
  return ip.to_string();
}

// ---- name constraints ------------------------------------------------------

enum class Match { No, Yes };
using MatchResult = std::expected<Match, PkiError>;
using Fail = std::unexpected<PkiError>;

// A presented DNS name inside a constraint's subtree. A constraint with a
// leading dot covers only names below it; without one, the name itself too.
// For excluded subtrees a wildcard also counts where it could stand for a
// name inside the subtree.
MatchResult dns_in_subtree(std::string_view presented, std::string_view constraint, bool excluded) {
  if (!valid_dns_id(presented, true)) return Fail(PkiError(PkiErrorKind::MalformedDnsIdentifier));
  if (constraint.empty()) return Match::Yes;
  bool subdomains_only = constraint.front() == '.';
  std::string_view base = subdomains_only ? constraint.substr(1) : constraint;
  if (!valid_dns_id(base, false)) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
  auto below = [&](std::string_view name) {
    // The dot before the suffix keeps badexample.com out of example.com: at index 14 - 11 - 1 = 2
    // it has a d. In a.example.com index 1 is the dot.
    return name.size() > base.size() && ends_with_ignoring_case(name, base) && name[name.size() - base.size() - 1] == '.';
  };
  if (below(presented)) return Match::Yes;
  if (!subdomains_only && equal_ignoring_case(presented, base)) return Match::Yes;
  if (excluded && is_wildcard(presented)) {
    std::string_view parent = presented.substr(2);
    // "*.parent" stands for any one label below parent.
    if (equal_ignoring_case(parent, base) && subdomains_only) return Match::Yes;
    auto dot = base.find('.');
    if (dot != std::string_view::npos && equal_ignoring_case(base.substr(dot + 1), parent)) return Match::Yes;
  }
  return Match::No;
}

MatchResult ip_in_subtree(base::ByteView presented, base::ByteView constraint) {
  if (constraint.size() != 8 && constraint.size() != 32) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
  std::size_t n = constraint.size() / 2;
  auto address = constraint.first(n);
  auto mask = constraint.subspan(n);
  // The mask must be a prefix: ones, then zeros.
  bool zeros = false;
  for (std::uint8_t m : mask) {
    for (int b = 7; b >= 0; --b) {
      bool one = (m >> b) & 1;
      if (one && zeros) return Fail(PkiError(PkiErrorKind::InvalidNetworkMaskConstraint));
      if (!one) zeros = true;
    }
  }
  if (presented.size() != n) return Match::No;
  for (std::size_t i = 0; i < n; ++i) {
    if ((presented[i] & mask[i]) != (address[i] & mask[i])) return Match::No;
  }
  return Match::Yes;
}

// The RDNs of a Name, each a whole SET element.
std::optional<std::vector<base::ByteView>> rdns(base::ByteView name) {
  DerInput outer(name);
  auto seq = outer.expect(tag::kSequence);
  if (!seq || !outer.at_end()) return std::nullopt;
  std::vector<base::ByteView> out;
  DerInput in(seq->content);
  while (!in.at_end()) {
    auto set = in.expect(tag::kSet);
    if (!set) return std::nullopt;
    out.push_back(set->whole);
  }
  return out;
}

// A directory name lies in the subtree of a constraint name whose RDNs begin
// it, compared byte for byte.
MatchResult directory_in_subtree(base::ByteView presented, base::ByteView constraint) {
  auto p = rdns(presented);
  if (!p) return Fail(PkiError(PkiErrorKind::BadDer));
  auto c = rdns(constraint);
  if (!c) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
  // A prefix cannot be longer than the name. A constraint with no RDNs covers every directory
  // name, as the loop below then has nothing to compare.
  if (c->size() > p->size()) return Match::No;
  for (std::size_t i = 0; i < c->size(); ++i) {
    if (!std::ranges::equal((*p)[i], (*c)[i])) return Match::No;
  }
  return Match::Yes;
}

struct Subtree {
  std::uint8_t tag;
  base::ByteView base;  // the name's contents (for directoryName: the Name element)
};

std::expected<std::vector<Subtree>, PkiError> read_subtrees(base::ByteView content) {
  std::vector<Subtree> out;
  DerInput in(content);
  while (!in.at_end()) {
    auto subtree = in.expect(tag::kSequence);
    if (!subtree) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
    DerInput st(subtree->content);
    auto name = st.read();
    // minimum must be its default 0 (and so absent in DER); maximum absent.
    if (!name || !st.at_end()) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
    base::ByteView base = name->content;
    // A directoryName wraps a complete Name, so the inner SEQUENCE is unwrapped and kept with its
    // header, the form that rdns expects.
    if (name->tag == kDirectoryName) {
      DerInput dn(name->content);
      auto seq = dn.expect(tag::kSequence);
      if (!seq || !dn.at_end()) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
      base = seq->whole;
    }
    out.push_back({name->tag, base});
  }
  return out;
}

}  // namespace

bool dns_name_matches(std::string_view presented, std::string_view reference) {
  // A fully qualified reference such as example.com. means the same host, so one final dot is
  // dropped; a presented name with one stays invalid.
  if (!reference.empty() && reference.back() == '.') reference.remove_suffix(1);
  if (!valid_dns_id(presented, true) || !valid_dns_id(reference, false)) return false;
  if (!is_wildcard(presented)) return equal_ignoring_case(presented, reference);
  auto dot = reference.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return equal_ignoring_case(presented.substr(2), reference.substr(dot + 1));
}

bool valid_for_name(const Cert& cert, const ServerName& name) {
  // The subject is not consulted, so a certificate without this extension matches no name.
  if (!cert.subject_alt_name) return false;
  bool found = false;
  const auto* ip = std::get_if<IpAddress>(&name.value);
  for_each_general_name(*cert.subject_alt_name, [&](std::uint8_t t, base::ByteView v) {
    if (ip && t == kIpAddress) {
      std::size_t n = ip->is_v6 ? 16 : 4;
      found = v.size() == n && std::equal(v.begin(), v.end(), ip->octets.begin());
    } else if (!ip && t == kDnsName) {
      found = dns_name_matches(as_text(v), std::get<DnsName>(name.value).text());
    }
    // Stops at the first match, which also keeps a later entry from overwriting found.
    return !found;
  });
  return found;
}

std::vector<std::string> presented_names(const Cert& cert) {
  std::vector<std::string> out;
  if (!cert.subject_alt_name) return out;
  auto quoted = [](std::string_view kind, base::ByteView v) {
    std::string s(kind);
    s += "(\"";
    for (char c : as_text(v)) {
      // Certificate bytes are arbitrary, so the text is kept to printable ASCII: a quote or
      // backslash gets a backslash in front, and a byte such as 0xe9 becomes \xe9.
      if (c == '"' || c == '\\') s += '\\';
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        static constexpr char kHex[] = "0123456789abcdef";
        s += "\\x";
        s += kHex[static_cast<unsigned char>(c) >> 4];
        s += kHex[c & 0xf];
      } else {
        s += c;
      }
    }
    return s + "\")";
  };
  for_each_general_name(*cert.subject_alt_name, [&](std::uint8_t t, base::ByteView v) {
    switch (t) {
      case kDnsName: out.push_back(quoted("DnsName", v)); break;
      case kIpAddress:
        out.push_back(v.size() == 4 || v.size() == 16 ? "IpAddress(" + ip_text(v) + ")" : "IpAddress(invalid)");
        break;
      case kRfc822Name: out.push_back(quoted("Rfc822Name", v)); break;
      case kUri: out.push_back(quoted("UniformResourceIdentifier", v)); break;
      case kDirectoryName: out.push_back("DirectoryName"); break;
      default: out.push_back("Unsupported(0x" + base::hex_encode(base::ByteView(&t, 1)) + ")"); break;
    }
    return true;
  });
  return out;
}

std::expected<void, PkiError> check_name_constraints(base::ByteView name_constraints, const Cert& cert,
                                                     std::size_t& comparisons_left) {
  DerInput outer(name_constraints);
  auto seq = outer.expect(tag::kSequence);
  if (!seq || !outer.at_end()) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));
  DerInput in(seq->content);
  std::vector<Subtree> permitted, excluded;
  if (auto p = in.read_tag(0xa0)) {
    auto r = read_subtrees(p->content);
    if (!r) return Fail(r.error());
    permitted = std::move(*r);
  }
  if (auto e = in.read_tag(0xa1)) {
    auto r = read_subtrees(e->content);
    if (!r) return Fail(r.error());
    excluded = std::move(*r);
  }
  if (!in.at_end()) return Fail(PkiError(PkiErrorKind::MalformedNameConstraint));

  auto compare = [&](std::uint8_t t, base::ByteView name, const Subtree& s, bool is_excluded) -> MatchResult {
    // Counts each pair of name and subtree of equal type, which bounds the work for a large
    // certificate under a large constraint list. The count carries over to the caller's next
    // check.
    if (comparisons_left == 0) return Fail(PkiError(PkiErrorKind::MaximumNameConstraintComparisonsExceeded));
    --comparisons_left;
    switch (t) {
      case kDnsName: return dns_in_subtree(as_text(name), as_text(s.base), is_excluded);
      case kIpAddress: return ip_in_subtree(name, s.base);
      case kDirectoryName: return directory_in_subtree(name, s.base);
      // Reached only when a subtree and a presented name share a type that has no comparison here,
      // such as a URI. Refusing is necessary, since ignoring the constraint would let the name
      // through unchecked.
      default: return Fail(PkiError(PkiErrorKind::UnsupportedNameType));
    }
  };

  // One presented name: it must lie in some permitted subtree of its type
  // (when there are any) and in no excluded one.
  auto check = [&](std::uint8_t t, base::ByteView name) -> std::expected<void, PkiError> {
    bool any_permitted = false, in_permitted = false;
    for (const auto& s : permitted) {
      // Subtrees of other types do not count, so a permitted list holding only DNS names leaves
      // addresses unrestricted.
      if (s.tag != t) continue;
      any_permitted = true;
      auto m = compare(t, name, s, false);
      if (!m) return Fail(m.error());
      if (*m == Match::Yes) {
        in_permitted = true;
        break;
      }
    }
    if (any_permitted && !in_permitted) return Fail(PkiError(PkiErrorKind::NameConstraintViolation));
    for (const auto& s : excluded) {
      if (s.tag != t) continue;
      auto m = compare(t, name, s, true);
      if (!m) return Fail(m.error());
      // One excluded match is enough, even for a name that lies in a permitted subtree.
      if (*m == Match::Yes) return Fail(PkiError(PkiErrorKind::NameConstraintViolation));
    }
    return {};
  };

  // The subject, unless it is empty, is a directory name of the certificate.
  DerInput subject(cert.subject);
  if (auto s = subject.read(); s && !s->content.empty()) {
    // Passed whole rather than as contents, because rdns expects the outer SEQUENCE.
    if (auto r = check(kDirectoryName, cert.subject); !r) return r;
  }
  if (!cert.subject_alt_name) return {};
  std::expected<void, PkiError> result;
  bool well_formed = for_each_general_name(*cert.subject_alt_name, [&](std::uint8_t t, base::ByteView v) {
    if (t == kDirectoryName) {
      DerInput dn(v);
      auto name = dn.expect(tag::kSequence);
      if (!name || !dn.at_end()) {
        result = Fail(PkiError(PkiErrorKind::BadDer));
        return false;
      }
      v = name->whole;
    }
    result = check(t, v);
    return result.has_value();
  });
  // The order matters: a refused name also makes the walk return false, so its own error has to be
  // returned before a false result is read as malformed DER.
  if (!result) return result;
  if (!well_formed) return Fail(PkiError(PkiErrorKind::BadDer));
  return {};
}

}  // namespace zelmio::tls::webpki
