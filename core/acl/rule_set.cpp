/*
 * Gathers rules into maps, freezes them into sorted lists with indexes, and answers which policy
 * applies to a destination. While rules are added, keywords and networks sit in ordered maps, so
 * finish can copy them out already sorted and build each index over its completed list. An index
 * returns a position, and the policy is then read from the list at that position. Domain matching
 * stops at the first stage that gives something other than NoMatch. The route cache stands apart
 * from this and changes even on a lookup, so its callers must hold the lock for both operations.
 */
#include "core/acl/rule_set.h"

#include <algorithm>

#include "core/acl/text.h"

namespace zelmio::core::acl {

// ---- route cache ----

std::optional<Policy> RouteCache::get(const common::Address& destination) {
  auto it = index_.find(destination);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterators stored in index_ stay valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void RouteCache::put(const common::Address& destination, Policy policy) {
  // With no capacity the eviction below would call back() on an empty list.
  if (capacity_ == 0) return;
  if (auto it = index_.find(destination); it != index_.end()) {
    it->second->second = policy;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The index entry goes first because its key is read from the list node that the next line
    // destroys.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(destination, policy);
  index_.emplace(destination, order_.begin());
}

// ---- building ----

void AclRulesBuilder::diagnose(std::string text) {
  if (diagnostics_) diagnostics_->push_back(std::move(text));
}

void AclRulesBuilder::add_domain(std::string_view value, Policy policy) {
  // try_emplace leaves a held policy alone, so DIRECT followed by PROXY for one host stays DIRECT.
  // The key is trimmed the same way as the host at lookup; both sides must stay in step.
  if (!exact_.try_emplace(std::string(trim_host(value)), policy).second) {
    diagnose("[ACL] add domain rule ,igore rule DOMAIN," + std::string(value) + "," +
             std::string(policy_text(policy)) + ", repeated");
  }
}

void AclRulesBuilder::add_domain_suffix(std::string_view value, Policy policy) {
  if (!suffix_.try_emplace(std::string(trim_host(value)), policy).second) {
    diagnose("[ACL] add domain suffix rule ,igore rule " + std::string(value) + "," +
             std::string(policy_text(policy)) + ", repeated");
  }
}

void AclRulesBuilder::add_domain_keyword(std::string_view value, Policy policy) {
  // Since no held keyword contains another, a held keyword that the new one
  // contains and one that contains the new one cannot both exist unless they
  // are the same text; the walk below therefore either ignores the line or
  // removes every held keyword that contains the new one.
  std::vector<std::map<std::string, Policy, std::less<>>::iterator> doomed;
  for (auto it = keywords_.begin(); it != keywords_.end(); ++it) {
    const std::string& held = it->first;
    // Only noted here, since the same keyword added twice lands in this list too and must survive
    // the early return below.
    if (held.find(value) != std::string::npos) doomed.push_back(it);
    if (value.find(held) != std::string_view::npos) {
      diagnose("[ACL] add domain key rule . rule key word " + std::string(value) + " is sub key for exist rule " +
               held + ", igore this rule");
      return;
    }
  }
  // With "ab" and "bc" held, adding "b" removes both, while adding "abc" would have returned
  // above.
  for (auto it : doomed) keywords_.erase(it);
  keywords_.emplace(std::string(value), policy);
}

void AclRulesBuilder::add_cidr(std::string_view value, Policy policy) {
  if (auto v4 = parse_ipv4_network(value)) {
    ipv4_.insert_or_assign({v4->address, v4->prefix}, policy);
  } else if (auto v6 = parse_ipv6_network(value)) {
    ipv6_.insert_or_assign({v6->address, v6->prefix}, policy);
  } else {
    diagnose("[ACL] add cird rule ,parse rule failed ,rule value:" + std::string(value));
  }
}

void add_geoip_rule(GeoIpRules& geoip, std::string_view value, Policy policy) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool number = !digits.empty();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n never exceeds 32 bits before the next multiplication and the
    // 64-bit value cannot wrap however long the text is. 4294967296 therefore ends up among the
    // country codes.
    if (n > UINT32_MAX) {
      number = false;
      break;
    }
  }
  if (number) {
    geoip.asns.insert_or_assign(static_cast<std::uint32_t>(n), policy);
  } else {
    geoip.countries.insert_or_assign(ascii_lower(value), policy);
  }
}

std::shared_ptr<const AclRules> AclRulesBuilder::finish(std::unique_ptr<const GeoIpReader> reader,
                                                        std::optional<WhiteHostSet> white_hosts) {
  // The constructor is private and open to this class as a friend, which std::make_shared could
  // not use.
  std::shared_ptr<AclRules> rules(new AclRules());
  rules->geoip_ = std::move(geoip_);
  // Must follow the move above, which overwrites the whole struct including its reader.
  rules->geoip_.reader = std::move(reader);
  rules->keywords_.reserve(keywords_.size());
  for (auto& [k, p] : keywords_) rules->keywords_.push_back(KeywordRule{k, p});
  rules->keyword_matcher_ = KeywordMatcher(rules->keywords_);
  rules->ipv4_.reserve(ipv4_.size());
  for (auto& [key, p] : ipv4_) rules->ipv4_.push_back(Ipv4Rule{key.first, key.second, p});
  rules->ipv4_index_ = NetworkIndex<4>(rules->ipv4_);
  rules->ipv6_.reserve(ipv6_.size());
  for (auto& [key, p] : ipv6_) rules->ipv6_.push_back(Ipv6Rule{key.first, key.second, p});
  rules->ipv6_index_ = NetworkIndex<16>(rules->ipv6_);
  rules->exact_ = std::move(exact_);
  rules->suffix_ = std::move(suffix_);
  rules->white_hosts_ = std::move(white_hosts);
  keywords_.clear();
  ipv4_.clear();
  ipv6_.clear();
  return rules;
}

// ---- matchers ----

Policy AclRules::match_keyword(std::string_view host) const {
  auto i = keyword_matcher_.first_match(host);
  return i ? keywords_[*i].policy : Policy::NoMatch;
}

Policy match_cidr_rules(const AclRules& rules, const common::Address& destination) {
  const auto* sa = destination.socket_addr();
  if (!sa) return Policy::NoMatch;
  if (const auto* v4 = sa->v4()) {
    auto i = rules.first_ipv4(v4->ip);
    return i ? rules.ipv4_rules()[*i].policy : Policy::NoMatch;
  }
  // A socket address that is not IPv4 is taken to be IPv6, so v6() is dereferenced unchecked.
  auto i = rules.first_ipv6(sa->v6()->ip);
  return i ? rules.ipv6_rules()[*i].policy : Policy::NoMatch;
}

Policy match_domain_exact(const DomainPolicyMap& exact, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d || exact.empty()) return Policy::NoMatch;
  auto it = exact.find(trim_host(d->name));
  return it == exact.end() ? Policy::NoMatch : it->second;
}

Policy match_domain_suffix(const DomainPolicyMap& suffixes, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d || suffixes.empty()) return Policy::NoMatch;
  std::string_view t = trim_host(d->name);
  if (t.empty()) return Policy::NoMatch;
  // Tries the longest candidate first, dropping one leading label per turn: "a.b.s.test",
  // "b.s.test", "s.test", "test". Cutting only after a dot keeps "xs.test" from matching the
  // suffix "s.test".
  while (true) {
    if (auto it = suffixes.find(t); it != suffixes.end()) return it->second;
    std::size_t dot = t.find('.');
    if (dot == std::string_view::npos || dot + 1 == t.size()) return Policy::NoMatch;
    t.remove_prefix(dot + 1);
  }
}

Policy match_domain_destination(const AclRules& rules, const common::Address& destination) {
  const auto* d = destination.domain();
  if (!d) return Policy::NoMatch;
  if (auto e = match_domain_exact(rules.exact(), destination); e != Policy::NoMatch) return e;
  if (auto s = match_domain_suffix(rules.suffixes(), destination); s != Policy::NoMatch) return s;
  // Keywords see the name untrimmed, unlike the two lookups above.
  return rules.match_keyword(d->name);
}

Policy match_domain_rules(const AclRules& rules, std::string_view host) {
  // Port 0 is a filler; the name matchers read only the host.
  return match_domain_destination(rules, common::Address(common::DomainName{std::string(host), 0}));
}

}  // namespace zelmio::core::acl
